/*
 * Builds the gateway's node command line and the child's PATH as plain strings. gateway_args
 * returns a fixed 14-element list and passes the three paths through policy::utf8_lossy.
 * path_with_docker splits PATH on ':', drops empty pieces, falls back to four system directories,
 * and appends the Docker locations not yet present.
 */
#include "core/hosting/launch_args.h"

#include <algorithm>

#include "core/base/utf8.h"

namespace qv::policy {

std::vector<std::string> gateway_args(std::string_view script, std::string_view data_dir,
                                      std::string_view stage_dir) {
  return {"--experimental-strip-types",
          "--disable-warning=ExperimentalWarning",
          utf8_lossy(script),
          "serve",
          "--port",
          "0",
          "--data",
          utf8_lossy(data_dir),
          "--backend",
          "auto",
          "--exit-on-stdin-close",
          "--allow-unconfigured",
          "--stage-sandbox",
          utf8_lossy(stage_dir)};
}

std::string path_with_docker(std::string_view path, std::string_view home) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  // The <= lets a last piece after the final ':' be read; "a::b:" gives {"a", "b"}.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) dirs.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (dirs.empty()) dirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  const std::string extra[] = {"/usr/local/bin", "/opt/homebrew/bin",
                               "/Applications/Docker.app/Contents/Resources/bin",
                               std::string(home) + "/.docker/bin"};
  for (const auto& e : extra)
    if (std::find(dirs.begin(), dirs.end(), e) == dirs.end()) dirs.push_back(e);
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += ':';
    out += dirs[i];
  }
  return out;
}

}  // namespace qv::policy
