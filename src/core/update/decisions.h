#pragma once
// The update flow's decisions that need no window: whether background checks run and when the
// first one comes, the versions skipped in this run, and the texts of the two prompts.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/env.h"

namespace qv::updater {

// Background checks are off when QV_UPDATE_DISABLE, QV_DEV_ROOT or QV_DESKTOP_SELFTEST is set to
// anything but empty or "0" (after trimming). Manual checks are never off.
bool disabled(const EnvLookup& env);

inline constexpr std::chrono::seconds kDefaultDelay{60};
inline constexpr std::chrono::seconds kCheckInterval{21'600};  // six hours between background checks

// The delay before the first background check: QV_UPDATE_CHECK_DELAY_SECS when it is a whole
// number from 1 to 3600 (a leading "+" allowed, surrounding whitespace trimmed), else 60 s.
std::chrono::seconds first_delay(const EnvLookup& env);

// Versions the user declined (or whose package was refused) in this run; never persisted.
class UpdateState {
 public:
  // A manual check always prompts; a background one only for a version not skipped.
  bool should_prompt(const std::string& version, bool manual) const;
  void skip(const std::string& version);

 private:
  mutable std::mutex mu_;
  std::set<std::string> skipped_;
};

inline constexpr std::size_t kNotesLimit = 600;  // characters (code points) of release notes shown

// The release notes as the prompt shows them: line ends unified (CR LF and CR become LF), trailing whitespace of each line
// removed, at most one blank line between paragraphs, trimmed, cut to 600 characters plus "…".
std::string clean_notes(std::string_view notes);

// The text of the "new version" prompt: the base text, then the cleaned notes when there are any.
std::string update_prompt(std::string_view current, std::string_view offered, const std::optional<std::string>& notes);

inline constexpr int kGatewayGraceSeconds = 15;  // the gateway's exit grace before an install

// The text of the running-tasks confirmation for `n` tasks running or queued.
std::string running_prompt(std::uint64_t n);

}  // namespace qv::updater
