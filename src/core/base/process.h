#pragma once
// Child processes with pipes. Every descriptor the shell opens is close-on-exec, so a child gets
// only the descriptors meant for it (no other child ever holds the gateway's stdin pipe).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace qv::process {

enum class Stdio { Pipe, Null, Inherit };

struct Command {
  std::string program;  // a bare name is looked up in the child's PATH (the one set below, if any)
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;  // added to / replacing the inherited environment
  Stdio in = Stdio::Null, out = Stdio::Null, err = Stdio::Null;
  bool own_process_group = false;  // the child leads a new process group; kill() then hits the group
};

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // ended by a signal
};

// A started child. Dropping it closes the pipe ends it still holds; it neither waits nor kills.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Our ends of the pipes; -1 when not piped or already taken/closed.
  int stdin_fd() const { return in_; }
  void close_stdin();
  int take_stdout();  // caller owns the returned descriptor
  int take_stderr();

  // Non-blocking exit query: nullopt value while running; an error when the question fails.
  // When a child that leads its own process group has exited, whatever is left in its group is
  // killed before the child is reaped, so nothing it started outlives it.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child is reaped (or was already), with the same clean-up of its group.
  std::optional<ExitStatus> wait();
  // SIGKILL to the child (to its group when it leads one). Errors ignored.
  void kill();
  // Gives the child `limit` to end by itself (looking every 100 ms), then kills and reaps it.
  // The status when it ended in time; nullopt when it had to be killed or could not be asked.
  std::optional<ExitStatus> wait_or_kill(std::chrono::milliseconds limit);

 private:
  friend Result<Child> spawn(const Command&);
  void end_group_remnants();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool group_ = false;
  std::optional<ExitStatus> status_;
};

// Sleeps until the process `pid` (a child of ours, not yet reaped) ends, `wake_fd` (if not -1)
// becomes readable, or `limit` passes, without waking in between. True when the process ended.
// Where the kernel has no process descriptors it wakes every `step` to ask instead.
bool wait_end(pid_t pid, int wake_fd, std::chrono::milliseconds limit, std::chrono::milliseconds step);

// Starts the command. The error is the operating system's error text (from the exec in the child, too).
Result<Child> spawn(const Command& cmd);

// Path of the running executable.
Result<std::filesystem::path> current_exe();

// strerror for errno, as the user sees it.
std::string os_error_text(int err);

}  // namespace qv::process
