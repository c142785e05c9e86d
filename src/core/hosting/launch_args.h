#pragma once
// The gateway's command line and search path, as text. No I/O, no environment.
#include <string>
#include <string_view>
#include <vector>

namespace qv::policy {

// The 14 arguments given to node (script, data directory and stage directory as raw path bytes).
std::vector<std::string> gateway_args(std::string_view script, std::string_view data_dir,
                                      std::string_view stage_dir);

// The child's search path: PATH pieces, defaults when empty, then the Docker locations appended.
std::string path_with_docker(std::string_view path, std::string_view home);

}  // namespace qv::policy
