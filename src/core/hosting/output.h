#pragma once
// The gateway's child and its output: the start, the pumps that copy its output into gateway.log
// and a tail of recent lines, and the graceful stop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/env.h"
#include "core/base/process.h"
#include "core/base/result.h"
#include "core/hosting/launch_plan.h"

namespace qv::gateway {

struct OutputTail {
  static constexpr std::size_t kMaxLines = 30;
  // A longer line is cut there (at a character boundary) and marked with texts::gateway::kLineCut.
  static constexpr std::size_t kMaxLineBytes = 4 * 1024;
  std::mutex mu;
  std::deque<std::string> lines;
  int open_streams = 0;             // output streams whose pump has not reached their end yet
  std::condition_variable drained;  // told when one does
};
using Tail = std::shared_ptr<OutputTail>;

// Waits until the pumps have taken everything an ended gateway wrote (its streams reached their
// end), at most `limit`: something it started may still hold them. False when the limit passed.
bool wait_drained(const Tail& tail, std::chrono::milliseconds limit);

// How long the output of an ended gateway is waited for (see wait_drained).
inline constexpr std::chrono::milliseconds kDrainLimit{1000};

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

// Closes stdin, waits up to `grace` polling every 100 ms, then kills (the group) and reaps; then
// ends what carries `tag` (the gateway's Runtime::tag).
void shutdown(process::Child& child, std::chrono::milliseconds grace, const std::string& tag);

}  // namespace qv::gateway
