/*
 * Fuzzes the console JSON parser; any location it returns must have a port of at least 1.
 */
#include "core/hosting/answers.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto loc = qv::policy::parse_console_json(qvfuzz::text(data, size)))
    qvfuzz::check(loc->port >= 1, "port in range");
  return 0;
}
