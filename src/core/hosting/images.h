#pragma once
// The pinned image list compiled into the program, and the gateway environment it yields.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/env.h"

namespace qv::images {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Empty, or exactly one pair ("SANDBOX_IMAGE", the pinned reference). A non-blank user value wins.
EnvPairs sandbox_env(const EnvLookup& env);

// The same decision over a given image-list document (used by tests).
EnvPairs sandbox_env_from(std::string_view document, const EnvLookup& env);

// True when `ref` is name[:tag]@sha256:<64 lower-case hex>, with the name and tag rules.
bool is_digest_pinned(std::string_view ref);

}  // namespace qv::images
