#pragma once
// Unpacking a checked update package, and the folders it is unpacked into. Shared by the shell's
// own install (a bundle folder the user can write) and the root helper: everything happens
// relative to an open directory, never through a link, and changes no process-wide state (no
// working directory, no environment).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/base/result.h"

namespace qv::updater {

// The mode an unpacked entry gets: no set-id or sticky bit, and neither group nor others may
// write, whatever the archive asked for.
constexpr mode_t installed_mode(mode_t archive_mode) { return archive_mode & 0777 & ~mode_t{022}; }

// Whether a work folder beside the bundle (.quorvel-update-tmp, .quorvel-update-backup) may be
// used: a real directory (not a link) owned by `owner` that neither group nor others can write.
bool trusted_work_dir(const struct stat& st, uid_t owner);

// An open directory descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// `dir` as a work folder owned by `owner`: an existing one that fails trusted_work_dir is removed
// (a link itself, never what it points to) and made again with mode 0700. Error: the OS error text.
Status ensure_work_dir(const std::filesystem::path& dir, uid_t owner);

// A fresh folder "<prefix>XXXXXX" (random letters) inside the open directory `parent`, mode 0700,
// opened without following links and checked to be a directory owned by us. Its name goes to
// `name`.
Result<Fd> make_temp_dir_at(int parent, const std::string& prefix, std::string& name);

// Unpacks the (already checked) gzip tar into the open directory `dir`: every folder is walked
// without following links, files are created anew (never opened through a link), modes pass
// through installed_mode, and with `root_owned` everything is given to root:root. The entry rules
// of the guard apply again. Error: "解开更新包失败:…".
Status extract_at(std::span<const std::uint8_t> package, int dir, bool root_owned);

}  // namespace qv::updater
