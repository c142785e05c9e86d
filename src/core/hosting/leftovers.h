#pragma once
// What gateways leave behind: the helpers a gateway started outside its process group, and a
// gateway of this data directory still running from an earlier shell.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::gateway {

// Ends whatever the shell's gateways started and left behind (helpers that left the gateway's
// process group or session): every process carrying `tag`, this shell's tag ("": nothing to end).
void end_leftovers(const std::string& tag);

// A gateway still running for this data directory from an earlier shell (console.json names it,
// it carries a shell's tag and was started with this --data): asked to end, then killed after 3 s
// with everything it started. The pid when there was one.
std::optional<pid_t> stop_stray(const std::filesystem::path& data_dir);

}  // namespace qv::gateway
