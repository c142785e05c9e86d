#include "core/hosting/answers.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = qvfuzz::text(data, size);
  // "true" can only come from a document that says so.
  if (qv::policy::lock_enabled_in(t)) qvfuzz::check(t.find("true") != std::string_view::npos, "needs a true");
  return 0;
}
