#include <string>

#include "core/policy.h"
#include "fuzz_util.h"

namespace {

// An independent check: decode each scalar value and reject overlongs, surrogates and > U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = qvfuzz::text(data, size);
  const std::string out = qv::policy::utf8_lossy(in);
  qvfuzz::check(valid_utf8(out), "output is valid UTF-8");
  if (valid_utf8(in)) qvfuzz::check(out == in, "valid input unchanged");
  else qvfuzz::check(out.find("\xEF\xBF\xBD") != std::string::npos, "invalid input replaced");

  // Cutting text never splits a character, and a capped splash message stays text within its cap.
  const std::size_t at = size ? data[0] % (out.size() + 1) : 0;
  const std::size_t cut = qv::policy::utf8_cut(out, at);
  qvfuzz::check(cut <= at && valid_utf8(std::string_view(out).substr(0, cut)), "cut at a character boundary");
  qvfuzz::check(at < 4 || cut + 3 >= at, "cut close to the limit");
  std::string big;
  while (!out.empty() && big.size() <= qv::policy::kMaxSplashMessageBytes) big += out;
  const std::string capped = qv::policy::capped_message(big);
  qvfuzz::check(capped.size() <= qv::policy::kMaxSplashMessageBytes, "message within its cap");
  qvfuzz::check(valid_utf8(capped), "capped message is valid UTF-8");
  return 0;
}
