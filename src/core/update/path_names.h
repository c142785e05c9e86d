#pragma once
// Splitting a path into the plain names that the update's folder walks open one at a time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::updater {

// The plain names of `path`, repeated slashes dropped. A "." piece is dropped too, or makes the
// whole path refused when `refuse_dot`; a ".." piece always makes it refused (nothing).
std::optional<std::vector<std::string>> path_names(std::string_view path, bool refuse_dot);

}  // namespace qv::updater
