#pragma once
// The shell's own log: one line per event, "{unix seconds} {text}\n", rotated above 1 MiB,
// registered secrets masked as "***". Writing never fails the caller.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/env.h"

namespace qv {

// QV_DATA_DIR (any valid value, empty included) or the XDG data home joined with "Quorvel" (HOME,
// else the account's home directory, + .local/share); "./Quorvel" when none can be determined.
// Always absolute: a relative value is resolved against the working directory. Computed on every
// call; nothing is created. The one rule for every user of the data directory.
std::filesystem::path data_dir();
std::filesystem::path data_dir(const EnvLookup& env);

class ShellLog {
 public:
  static constexpr std::uintmax_t kRotateAbove = 1'048'576;

  // The log for a data directory: dir = data_dir / "logs", no secrets. Creates nothing on disk.
  explicit ShellLog(const std::filesystem::path& data_dir);

  // Registers a text to mask. Shorter than 8 bytes: ignored; already registered: not added again.
  void add_secret(const std::string& secret) const;

  // Appends one entry with a single write of the whole line. Never reports failure.
  void write(std::string_view text) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Secrets {
    std::mutex mu;
    std::vector<std::string> list;
  };
  std::filesystem::path dir_;
  std::shared_ptr<Secrets> secrets_;
};

}  // namespace qv
