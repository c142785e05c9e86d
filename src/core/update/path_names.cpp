/*
 * Splits a path at each '/' into its names, skipping empty and "." pieces, or refusing the whole
 * path on "..".
 */
#include "core/update/path_names.h"

namespace qv::updater {

std::optional<std::vector<std::string>> path_names(std::string_view path, bool refuse_dot) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Looping while i equals the size still reads the piece after a trailing slash, which is empty
  // and skipped.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const auto piece = path.substr(i, end - i);
    if (piece == ".." || (refuse_dot && piece == ".")) return std::nullopt;
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = end + 1;
  }
  return out;
}

}  // namespace qv::updater
