#pragma once
// Semantic versions (semver 2.0.0, strict): parsing, canonical text and precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
  std::string text() const;        // canonical form
};

// Strict semantic versioning 2.0.0: no leading "v", no leading zeros in numeric parts, no empty
// identifiers, only [0-9A-Za-z-] in identifiers, numeric parts that fit 64 bits.
std::optional<Version> parse(std::string_view text);

// Precedence: major, minor, patch numerically, then pre-release as semver 2.0.0 orders them
// (a version without pre-release ranks above one with; identifiers compared left to right,
// numeric ones numerically and below alphanumeric ones, which compare in ASCII order; a longer
// list wins when all shared identifiers are equal).
//
// Build metadata does not count for semver precedence, but a total order needs a tie-break:
// a version without build metadata ranks below the same version with some (a build of a release
// is a later artefact of it), and two build lists compare like pre-release lists, except that
// numeric identifiers may have leading zeros there: equal numbers ("7" and "007") are then told
// apart by their text, so compare() is 0 only for identical versions. Returns <0, 0 or >0.
int compare(const Version& a, const Version& b);

}  // namespace qv::semver
