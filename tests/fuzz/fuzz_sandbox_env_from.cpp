/*
 * Fuzzes sandbox environment building with a lookup that finds nothing. The result may have at
 * most one pair, named SANDBOX_IMAGE and digest-pinned. Any input judged digest-pinned must be at
 * least 73 bytes and contain "@sha256:".
 */
#include <string>

#include "core/hosting/images.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = qvfuzz::text(data, size);
  const qv::EnvLookup none = [](std::string_view) { return std::optional<std::string>(); };
  const auto pairs = qv::images::sandbox_env_from(t, none);
  qvfuzz::check(pairs.size() <= 1, "at most one pair");
  if (!pairs.empty())
    qvfuzz::check(pairs[0].first == "SANDBOX_IMAGE" && qv::images::is_digest_pinned(pairs[0].second), "pinned");
  // The same bytes as a reference.
  if (qv::images::is_digest_pinned(t))
    qvfuzz::check(t.size() >= 73 && t.find("@sha256:") != std::string_view::npos, "digest present");
  return 0;
}
