#pragma once
// Reading the small files the shell takes from outside (the gateway's console.json and token, the
// preferences, the window state) without trusting them: only regular files, each up to a cap.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qv::files {

struct Capped {
  enum class Kind { Ok, OsError, NotRegular, TooLarge };
  Kind kind = Kind::OsError;
  std::string text;  // the content when Ok, else the error text for a user
  int os_error = 0;  // errno when kind is OsError
  bool ok() const { return kind == Kind::Ok; }
};

// Reads `path` whole when it is a regular file (after following links) of at most `cap` bytes.
// A device (a link to /dev/zero), a FIFO, a directory, or a file that is or grows larger than
// `cap` is refused without being read past the cap; opening never blocks.
Capped read_capped(const std::filesystem::path& path, std::size_t cap);

// Writes all of `body` to `fd` and syncs its data to disk.
Status write_all_synced(int fd, std::string_view body);

// Sleeps like a poll's fixed period, but wakes as soon as the file `name` in `dir` is written and
// closed or renamed into place. Without inotify (or before `dir` exists) it is the plain sleep.
class FileWatch {
 public:
  FileWatch(std::filesystem::path dir, std::string name);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();
  // Returns after `limit`, or earlier when the file changed since the last call.
  void wait(std::chrono::milliseconds limit);

 private:
  bool drain();  // true when an event named the file
  std::filesystem::path dir_;
  std::string name_;
  int fd_ = -1;
  bool watching_ = false;
};

}  // namespace qv::files
