#pragma once
// Removing a folder tree that may hold read-only folders (a bundle can ship them, and its copies
// and unpacked forms keep their modes). Errors are ignored.
#include <filesystem>
#include <system_error>

namespace qv {

inline void remove_tree(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && !it->is_symlink(e2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
    }
  }
  ec.clear();
  fs::remove_all(p, ec);
}

}  // namespace qv
