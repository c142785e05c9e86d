/*
 * Checks a path, or the running executable's path, for three consecutive components "<name>.app",
 * "Contents", "MacOS".
 */
#include "app/bundle.h"

#include <string>
#include <vector>

namespace qv {

bool in_app_bundle(const std::filesystem::path& exe) {
  std::vector<std::string> parts;
  for (const auto& p : exe) parts.push_back(p.string());
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    const auto& b = parts[i];
    // The size check rejects a bare ".app" with no name before it.
    if (b.size() > 3 && b.ends_with(".app") && parts[i + 1] == "Contents" && parts[i + 2] == "MacOS") return true;
  }
  return false;
}

bool runs_bundled(platform::Desktop& desktop) {
  const auto exe = desktop.executable();
  return exe && in_app_bundle(*exe);
}

}  // namespace qv
