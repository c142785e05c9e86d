#pragma once
// Docker probe, wizard texts and the saved choice.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/env.h"
#include "core/base/result.h"

namespace qv::docker {

enum class DockerState : std::uint8_t { Ready = 0, NotRunning = 1, NotInstalled = 2, NotProbed = 3 };
enum class DockerAction : std::uint8_t { Recheck = 0, Continue = 1 };

// "not-running" / "not-installed" (other states have no log word).
std::string_view log_word(DockerState s);
// The wizard status message for NotRunning / NotInstalled: reason line, "\n", wizard text.
std::string wizard_message(DockerState s);

// shell-prefs.json holds one small object; anything larger is not ours.
inline constexpr std::size_t kMaxPrefsFileBytes = 64 * 1024;

// The dockerSkip flag; false for a missing, unreadable or malformed file. An error (for the log)
// when the file is not a regular file of at most kMaxPrefsFileBytes: it is not read then.
Result<bool> read_prefs(const std::filesystem::path& data_dir);
// read_prefs with every error as false.
bool load_prefs(const std::filesystem::path& data_dir);
Status save_prefs(const std::filesystem::path& data_dir, bool skip);
bool wizard_enabled(bool docker_skip, const EnvLookup& env);

// Runs `<docker> info --format {{.ServerVersion}}` with the given PATH; at most ~6 s. When no
// docker command can be started, a known Docker application on disk still means NotRunning.
DockerState probe(const std::string& search_path, const std::string& home, const EnvLookup& env);

// Places where a Docker desktop application is installed on this platform, in the order tested.
std::vector<std::filesystem::path> application_candidates(const std::string& home);

// The probe with its fallback locations and time limit given (tests).
DockerState probe_with(const std::string& search_path, const std::vector<std::filesystem::path>& apps,
                       const EnvLookup& env, std::chrono::milliseconds limit);

}  // namespace qv::docker
