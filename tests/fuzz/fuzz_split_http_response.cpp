#include "core/base/utf8.h"
#include "core/hosting/answers.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto raw = qvfuzz::text(data, size);
  if (const auto r = qv::policy::split_http_response(raw)) {
    // The body is what follows the first blank line of the (lossily decoded) answer.
    const std::string text = qv::policy::utf8_lossy(raw);
    qvfuzz::check(text.size() >= r->body.size() + 4, "body fits");
    qvfuzz::check(text.compare(text.size() - r->body.size(), r->body.size(), r->body) == 0, "body is the tail");
    qvfuzz::check(text.find("\r\n\r\n") == text.size() - r->body.size() - 4, "split at the first blank line");
  }
  return 0;
}
