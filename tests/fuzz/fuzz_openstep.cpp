/*
 * Exercises the OpenStep parser and writer together, and requires every parse failure to carry a
 * message.
 */
#include <string>

#include "core/update/openstep.h"
#include "fuzz_util.h"

// Whatever parses writes back to text that parses to the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = qv::openstep::parse(qvfuzz::text(data, size));
  if (!parsed.ok()) {
    qvfuzz::check(!parsed.error().empty(), "an error says something");
    return 0;
  }
  const std::string written = qv::openstep::write(parsed.value());
  const auto again = qv::openstep::parse(written);
  qvfuzz::check(again.ok(), "written text parses");
  qvfuzz::check(again.value() == parsed.value(), "round trip keeps the value");
  // A second write equal to the first shows the written form is already fixed after one pass.
  qvfuzz::check(qv::openstep::write(again.value()) == written, "writing is stable");
  return 0;
}
