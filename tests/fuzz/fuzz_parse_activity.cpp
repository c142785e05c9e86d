#include "core/hub/overview.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = qvfuzz::text(data, size);
  // Counts come only from digits in the document.
  if (const auto a = qv::policy::parse_activity(t); a && (a->busy || a->approvals))
    qvfuzz::check(t.find_first_of("123456789") != std::string_view::npos, "needs a digit");
  return 0;
}
