#include "core/update/semver.h"
#include "fuzz_util.h"

namespace {
int sign(int v) { return (v > 0) - (v < 0); }
}  // namespace

// Two versions, separated by the first line feed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::semver;
  const auto text = qvfuzz::text(data, size);
  const auto nl = text.find('\n');
  const auto a_text = text.substr(0, nl);
  const auto b_text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  const auto a = parse(a_text), b = parse(b_text);
  // Strict parsing admits only the canonical form, so printing gives the input back.
  if (a) {
    qvfuzz::check(a->text() == a_text, "canonical round trip");
    qvfuzz::check(compare(*a, *a) == 0, "reflexive");
  }
  if (b) qvfuzz::check(b->text() == b_text, "canonical round trip");
  if (a && b) {
    const int ab = compare(*a, *b);
    qvfuzz::check(sign(ab) == -sign(compare(*b, *a)), "antisymmetric");
    qvfuzz::check((ab == 0) == (a_text == b_text), "equal only when identical");
    if (a->major != b->major) qvfuzz::check(sign(ab) == (a->major < b->major ? -1 : 1), "major first");
  }
  return 0;
}
