/*
 * Fuzzes manifest parsing, platform selection, RFC 3339 checks and endpoint URL building from one
 * input. A parsed manifest must print its version back canonically and use only one of the flat or
 * per-platform forms. The flat form must always yield a package, only the linux key for the build
 * architecture may be picked, and only valid dates may be kept.
 */
#include "core/update/semver.h"
#include "core/update/manifest.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::update_client;
  const auto text = qvfuzz::text(data, size);
  if (const auto parsed = parse_manifest(text)) {
    const Manifest* m = &parsed.value();
    const auto again = qv::semver::parse(m->version.text());
    qvfuzz::check(again && qv::semver::compare(*again, m->version) == 0, "offered version prints canonically");
    qvfuzz::check(!m->flat || m->platforms.empty(), "one form only");
    const auto picked = select_platform(*m, Target{});
    qvfuzz::check(!m->flat || picked.ok(), "the flat form always has its package");
    if (picked && !m->flat) qvfuzz::check(m->platforms.count("linux-" + std::string(build_arch())) == 1, "picked key");
    if (m->pub_date) qvfuzz::check(!rfc3339_error(*m->pub_date), "kept dates are RFC 3339");
  }
  // A full RFC 3339 date-time such as 1985-04-12T23:20:50Z has 20 bytes, so anything shorter must
  // be refused.
  if (!rfc3339_error(text)) qvfuzz::check(text.size() >= 20, "a full date-time");
  const auto url = endpoint_url(text, text, Target{"linux", "x86_64", "app"});
  qvfuzz::check(url.find("{{current_version}}") == std::string::npos || text.find("{{current_version}}") != std::string::npos,
                "no placeholder appears from nowhere");
  return 0;
}
