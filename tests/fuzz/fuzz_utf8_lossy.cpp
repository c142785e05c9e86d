#include <string>

#include "core/policy.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = qvfuzz::text(data, size);
  const std::string out = qv::policy::utf8_lossy(in);
  qvfuzz::check(qvfuzz::valid_utf8(out), "output is valid UTF-8");
  if (qvfuzz::valid_utf8(in)) qvfuzz::check(out == in, "valid input unchanged");
  else qvfuzz::check(out.find("\xEF\xBF\xBD") != std::string::npos, "invalid input replaced");
  return 0;
}
