/*
 * Ends processes left by gateways. stop_stray acts on the pid in console.json only when that
 * process carries a guardian tag and was started with this --data. It then sends SIGTERM and calls
 * end_tagged with 3 s.
 */
#include "core/hosting/leftovers.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "core/base/files.h"
#include "core/hosting/answers.h"
#include "core/hosting/guardian.h"
#include "core/hosting/readiness.h"

namespace qv::gateway {

namespace fs = std::filesystem;

void end_leftovers(const std::string& tag) { guardian::end_tagged(tag, std::chrono::milliseconds(0)); }

std::optional<pid_t> stop_stray(const fs::path& data_dir) {
  auto text = files::read_capped(data_dir / "console.json", kMaxConsoleFileBytes);
  if (!text.ok()) return std::nullopt;
  auto loc = policy::parse_console_json(text.text);
  // A pid of 0, or one that does not fit pid_t, is refused.
  if (!loc || loc->pid == 0 || loc->pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  const auto pid = static_cast<pid_t>(loc->pid);
  // Only a gateway (it carries a shell's tag) started for this very data directory.
  const std::string tag = guardian::tag_of(pid);
  if (tag.empty()) return std::nullopt;
  auto cmdline = files::read_capped(fs::path("/proc") / std::to_string(pid) / "cmdline", 1 << 20);
  if (!cmdline.ok()) return std::nullopt;
  // /proc cmdline separates arguments with NUL, so this needs "--data" followed by exactly this
  // path. A longer path that shares the prefix does not match.
  const std::string want = std::string("--data") + '\0' + data_dir.string() + '\0';
  if (cmdline.text.find(want) == std::string::npos) return std::nullopt;
  ::kill(pid, SIGTERM);
  guardian::end_tagged(tag, std::chrono::seconds(3));
  return pid;
}

}  // namespace qv::gateway
