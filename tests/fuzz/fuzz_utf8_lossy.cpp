/*
 * Fuzzes lossy UTF-8 decoding, cutting at character boundaries and capping splash messages. The
 * output must be valid, must equal valid input and must hold U+FFFD when the input was invalid. A
 * cut must land on a boundary at most three bytes short of its limit, and a capped message must be
 * valid and within its cap.
 */
#include <string>

#include "core/base/utf8.h"
#include "core/web/splash_fragment.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = qvfuzz::text(data, size);
  const std::string out = qv::policy::utf8_lossy(in);
  qvfuzz::check(qvfuzz::valid_utf8(out), "output is valid UTF-8");
  if (qvfuzz::valid_utf8(in)) qvfuzz::check(out == in, "valid input unchanged");
  else qvfuzz::check(out.find("\xEF\xBF\xBD") != std::string::npos, "invalid input replaced");

  // Cutting text never splits a character, and a capped splash message stays text within its cap.
  const std::size_t at = size ? data[0] % (out.size() + 1) : 0;
  const std::size_t cut = qv::policy::utf8_cut(out, at);
  qvfuzz::check(cut <= at && qvfuzz::valid_utf8(std::string_view(out).substr(0, cut)), "cut at a character boundary");
  qvfuzz::check(at < 4 || cut + 3 >= at, "cut close to the limit");
  std::string big;
  while (!out.empty() && big.size() <= qv::policy::kMaxSplashMessageBytes) big += out;
  const std::string capped = qv::policy::capped_message(big);
  qvfuzz::check(capped.size() <= qv::policy::kMaxSplashMessageBytes, "message within its cap");
  qvfuzz::check(qvfuzz::valid_utf8(capped), "capped message is valid UTF-8");
  return 0;
}
