#pragma once
// The gateway as a process: launch plan, child with output pump, loopback HTTP client, readiness.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/env.h"
#include "core/web/policy.h"
#include "core/base/process.h"
#include "core/base/result.h"

namespace qv::gateway {

// ---- launch plan ----

struct Runtime {
  std::filesystem::path node;
  std::filesystem::path script;
  std::filesystem::path data_dir;
  std::string version;
};

struct LayoutInputs {
  std::string version;                                 // the compiled-in package version
  std::filesystem::path data_dir;                      // qv::data_dir()
  std::optional<std::filesystem::path> exe;            // nullopt: lookup failed, see exe_error
  std::string exe_error;                               // the OS text when exe is nullopt
  std::optional<std::filesystem::path> resource_dir;   // the platform's resource directory, if any
};

// Development layout when QV_DEV_ROOT is set (any value), installed layout otherwise.
Result<Runtime> resolve_runtime(const LayoutInputs& in, const EnvLookup& env);

// What one start runs: node, the 14 arguments, the environment pairs, the working directory, three pipes,
// own process group.
process::Command command_for(const Runtime& rt, const EnvLookup& env);

// ---- child and output ----

struct OutputTail {
  static constexpr std::size_t kMaxLines = 30;
  // A longer line is cut there (at a character boundary) and marked with texts::gateway::kLineCut.
  static constexpr std::size_t kMaxLineBytes = 4 * 1024;
  std::mutex mu;
  std::deque<std::string> lines;
};
using Tail = std::shared_ptr<OutputTail>;

// gateway.log is rotated above this size, at each start and while a child writes.
inline constexpr std::uintmax_t kLogCap = 5'242'880;
// A line longer than this is cut in gateway.log (and marked), so a pump never holds more.
inline constexpr std::size_t kMaxLogLineBytes = 1024 * 1024;

// gateway.log as the pumps of one child share it: whole lines only, rotated to gateway.log.1
// (one generation) as soon as it passes `cap`, so that a flooding gateway cannot fill the disk.
// Without a file (it cannot be opened) writes are dropped.
class LogFile {
 public:
  // `note` gets a line when writing starts to fail and one when it works again (the shell log).
  explicit LogFile(std::filesystem::path path, std::uintmax_t cap = kLogCap,
                   std::function<void(std::string_view)> note = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // `data` holds whole lines, each ending in "\n".
  void write_lines(const char* data, std::size_t size);

 private:
  void rotate_if_full();
  std::mutex mu_;
  std::filesystem::path path_;
  std::uintmax_t cap_;
  std::function<void(std::string_view)> note_;
  std::uintmax_t dropped_ = 0;  // bytes not written since writing began to fail
  bool cut_line_ = false;       // the failing write left a line without its end
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};
using Log = std::shared_ptr<LogFile>;

// Creates the data and logs directories, rotates logs/gateway.log above kLogCap, starts the child,
// empties the tail, starts the two pump threads (sharing one LogFile).
// `note` as for LogFile.
Result<process::Child> spawn(const Runtime& rt, const Tail& tail, const EnvLookup& env,
                             std::function<void(std::string_view)> note = {});

// Copies one stream into gateway.log and the tail until end of stream. Bytes that are not UTF-8
// are written as U+FFFD and the pump drains on; lines are capped (kMaxLogLineBytes in the log,
// OutputTail::kMaxLineBytes in the tail).
void pump(int fd, const Log& log, const Tail& tail);
// The same with a LogFile of its own.
void pump(int fd, const std::filesystem::path& log_path, const Tail& tail);

std::string tail_text(const Tail& tail);

// Closes stdin, waits up to `grace` polling every 100 ms, then kills (the group) and reaps.
void shutdown(process::Child& child, std::chrono::milliseconds grace);

// Ends whatever the shell's gateways started and left behind (helpers that left the gateway's
// process group or session): every process carrying this shell's tag.
void end_leftovers();

// A gateway still running for this data directory from an earlier shell (console.json names it,
// it carries a shell's tag and was started with this --data): asked to end, then killed after 3 s
// with everything it started. The pid when there was one.
std::optional<pid_t> stop_stray(const std::filesystem::path& data_dir);

// The ready gateway.
struct Running {
  std::string token;
  std::filesystem::path data_dir;
  process::Child child;
  std::uint16_t port = 0;
};

// ---- loopback HTTP ----

using HttpResult = Result<policy::HttpResponse>;

// Every request ends within this time, however the gateway trickles its answer.
inline constexpr std::chrono::milliseconds kRequestLimit{5000};
// Longest answer (status line, headers and body) taken; a longer one is an error.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
// The gateway's small files.
inline constexpr std::size_t kMaxConsoleFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxTokenFileBytes = 4 * 1024;

// A token or client name that could not travel as one header value (see policy::usable_token) is
// refused before anything is sent.
HttpResult http_get_as(std::uint16_t port, std::string_view path,
                       const std::optional<std::string>& token = std::nullopt,
                       const std::optional<std::string>& client = std::nullopt);

// ---- readiness ----

struct Ready {
  std::uint16_t port = 0;
  std::string token;
};

// `cancelled` (when given) is asked on every poll; when it says so, the wait ends with an error
// and the child is left to the caller.
Result<Ready> wait_ready(process::Child& child, const std::filesystem::path& data_dir, const Tail& tail,
                         std::chrono::milliseconds limit, const std::function<void()>& on_upgrade,
                         const std::function<bool()>& cancelled = {});

std::optional<std::string> reread_token(const std::filesystem::path& data_dir);

bool lock_enabled(std::uint16_t port);

}  // namespace qv::gateway
