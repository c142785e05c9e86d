#include "core/hub/overview.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = qvfuzz::text(data, size);
  // A stated answer needs a JSON boolean literal somewhere (literals cannot be escaped).
  if (const auto iso = qv::policy::parse_isolated(t))
    qvfuzz::check(t.find(*iso ? "true" : "false") != std::string_view::npos, "needs a boolean");
  return 0;
}
