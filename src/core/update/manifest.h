#pragma once
// The update manifest: reading it, choosing the platform's package, and the endpoint placeholders.
// Pure text decisions, no input or output.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/update/semver.h"

namespace qv::update_client {

// The processor architecture of this build, as release names spell it ("x86_64", "aarch64").
std::string_view build_arch();

// What the manifest's platform map is searched for, and what the address placeholders become.
struct Target {
  std::string os = "linux";
  std::string arch = std::string(build_arch());
  std::optional<std::string> bundle_type;  // none for this build
  // "<os>-<arch>-<bundle type>" first when a bundle type is declared, then "<os>-<arch>".
  std::vector<std::string> platform_keys() const;
};

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;  // map form
  std::optional<PlatformEntry> flat;               // flat form (set exactly when `platforms` is absent)
};

// The endpoint's answer: one JSON object (see the texts in core/base/texts.h for the refusals).
Result<Manifest> parse_manifest(std::string_view body);

// Empty when `text` is an RFC 3339 date-time, otherwise why not.
std::optional<std::string> rfc3339_error(std::string_view text);

// The package entry for `target`, or the missing-platform text.
Result<PlatformEntry> select_platform(const Manifest& m, const Target& target);

// The endpoint with its placeholders (plain and percent-encoded) replaced.
std::string endpoint_url(std::string_view endpoint, std::string_view current_version, const Target& target);

}  // namespace qv::update_client
