/*
 * Checks form_urlencode and the splash helpers on any input: the encoding keeps to a small
 * alphabet and decodes back to the input, and a splash address given any status keeps its
 * document, stays an allowed navigation and has its fragment replaced, not added to.
 */
#include <string>

#include "core/web/splash_fragment.h"
#include "core/web/navigation.h"
#include "fuzz_util.h"

using namespace qv::policy;

namespace {

// Value of one digit, '0'-'9' or 'A'-'F'.
int hex(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// Undoes the form encoding for the round-trip check: '+' becomes a space and '%' with two digits
// becomes one byte, so "a+%2A" gives "a *".
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) { out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])); i += 2; }
    else out += s[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = qvfuzz::text(data, size);
  const std::string enc = form_urlencode(in);
  for (char c : enc)
    qvfuzz::check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_' || c == '+' || c == '%',
                  "output alphabet");
  qvfuzz::check(form_decode(enc) == in, "round trip");

  // Split the input into a kind and a message at the first NUL; any status stays on the splash page.
  const auto nul = in.find('\0');
  // Without a NUL the whole input is the kind and the message is empty.
  const auto kind = in.substr(0, nul), msg = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  const std::string splash = "qvapp://localhost/index.html#old";
  const std::string url = with_fragment(splash, splash_fragment(kind, msg));
  qvfuzz::check(url.rfind("qvapp://localhost/index.html#", 0) == 0, "fragment replaced");
  qvfuzz::check(is_allowed_navigation(url, std::nullopt), "splash address allowed");
  qvfuzz::check(with_fragment(url, in) == with_fragment(splash, in), "replacing twice");
  return 0;
}
