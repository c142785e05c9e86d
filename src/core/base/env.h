#pragma once
// Environment lookups are passed in as functions so that decisions stay testable.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
EnvLookup process_env();

// A flag counts as on when it is set and its value, trimmed of surrounding whitespace,
// is neither empty nor "0".
bool env_flag_on(const std::optional<std::string>& value);

// A whole number from `lo` to `hi` (at most 9 digits, an optional leading '+', surrounding
// whitespace trimmed); nullopt for anything else, an unset value included.
std::optional<int> env_whole_number(const std::optional<std::string>& value, int lo, int hi);

// Trims ASCII whitespace (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim(std::string_view s);

}  // namespace qv
