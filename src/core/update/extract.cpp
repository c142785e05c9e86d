/*
 * Unpacks an update package by working only through open directory descriptors: an owning
 * descriptor type, checks and creation of work folders, random temporary folders, and the
 * extraction itself. extract_at opens the bytes with libarchive, requires one gzip layer over tar,
 * and hands each header to an Extractor. The Extractor walks parent folders from the root
 * descriptor with O_NOFOLLOW, creates files, folders and links, and records folder modes. Only
 * after the last entry does finish() apply those modes, so a failed extraction leaves folders at
 * 0700 and its entries so far in place.
 */
#include "core/update/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/utf8.h"
#include "core/base/process.h"
#include "core/base/remove_tree.h"
#include "core/base/texts.h"
#include "core/update/package_guard.h"
#include "core/update/path_names.h"

namespace qv::updater {

namespace fs = std::filesystem;
namespace text = qv::texts::updater;

// The self-check matters: without it, closing fd_ first would close the descriptor and then adopt
// the closed number. release() leaves the source at -1, so its destructor closes nothing.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Expects lstat data, so a symbolic link is never S_ISDIR and fails; mode 040755 passes, 040775
// fails on the group write bit.
bool trusted_work_dir(const struct stat& st, uid_t owner) {
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 022) == 0;
}

// An existing folder that passes is kept as is; anything else is removed and made again, then
// checked once more through lstat.
Status ensure_work_dir(const fs::path& dir, uid_t owner) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (trusted_work_dir(st, owner)) return {};
    // Someone else's folder, one others may write into, or a link: nothing in it can be trusted.
    remove_tree(dir);
  }
  // If something is at the name again after the removal, mkdir fails with EEXIST and that text is
  // returned.
  if (::mkdir(dir.c_str(), 0700) != 0) return Err{process::os_error_text(errno)};
  if (::lstat(dir.c_str(), &st) != 0) return Err{process::os_error_text(errno)};
  // A freshly made folder still fails here when the process's effective user is not `owner`,
  // giving the EPERM text.
  if (!trusted_work_dir(st, owner)) return Err{process::os_error_text(EPERM)};
  return {};
}

// Each name adds six letters drawn uniformly from the 62 in kLetters. EEXIST retries with a new
// name; any other error stops at once; after 100 collisions the EEXIST text is returned. `name`
// keeps the last attempted name even on failure.
Result<Fd> make_temp_dir_at(int parent, const std::string& prefix, std::string& name) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[randombytes_uniform(static_cast<std::uint32_t>(kLetters.size()))];
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Err{process::os_error_text(errno)};
    }
    // The checks run on the opened descriptor, not the path, so they judge what was actually
    // opened; O_NOFOLLOW refuses a link put in its place. Mask 077 allows no group or other bits
    // at all, stricter than trusted_work_dir.
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Err{process::os_error_text(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{process::os_error_text(errno)};
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return Err{process::os_error_text(EPERM)};
    return fd;
  }
  return Err{process::os_error_text(EEXIST)};
}

namespace {

// fmt::runtime because the format strings are text constants that cannot be checked at compile
// time.
template <class... A>
std::string msg(const char* f, A&&... args) {
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

Status failed(std::string_view why) { return Err{msg(text::kExtractFailed, why)}; }
Status failed_errno(int err) { return failed(process::os_error_text(err)); }

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive may have no error text; the fallback keeps the message non-empty, and utf8_lossy
// keeps it valid UTF-8.
std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return policy::utf8_lossy(e ? e : "unknown error");
}

// The plain names of an entry path the guard accepted (it refuses ".." pieces); none otherwise.
std::vector<std::string> names_of(std::string_view path) {
  // Callers treat the empty vector as a refusal.
  return path_names(path, false).value_or(std::vector<std::string>{});
}

// Holds the root descriptor without owning it, whether to give entries to root:root, and the
// folders whose final modes finish() still has to set.
class Extractor {
 public:
  Extractor(int root, bool root_owned) : root_(root), root_owned_(root_owned) {}

  // The folder holding names[0..n) below the root, opened without following a link; missing
  // folders are made (mode fixed at the end) when `create`.
  Result<Fd> open_dirs(const std::vector<std::string>& names, std::size_t n, bool create) {
    // A duplicate, so moving and closing `cur` during the walk never closes root_.
    Fd cur(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (!cur) return Err{process::os_error_text(errno)};
    for (std::size_t k = 0; k < n; ++k) {
      // n counts leading names: with names {"a","b","c"} and n = 2 the result is a/b; n = 0 gives
      // a copy of the root.
      int fd = ::openat(cur.get(), names[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Only a missing name is created; a symbolic link or non-folder at the name makes openat
      // fail, and its error is returned.
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(cur.get(), names[k].c_str(), 0700) != 0) return Err{process::os_error_text(errno)};
        fd = ::openat(cur.get(), names[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          Fd made(fd);
          if (auto st = own(made.get()); !st) return Err{st.error()};
          // An implied folder is created at 0700 and recorded for 0755 under its full name prefix.
          // If the reopen fails, control falls through to the error return.
          dir_modes_.push_back({std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(k) + 1), 0755});
          cur = std::move(made);
          continue;
        }
      }
      if (fd < 0) return Err{process::os_error_text(errno)};
      cur = Fd(fd);
    }
    return cur;
  }

  Status entry(archive* in, archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (!raw) return failed("entry without a path");
    // The guard's path rule is applied again because extract_at may be given any bytes.
    if (auto bad = update_guard::check_entry_path(raw)) return failed(bad->message);
    const auto names = names_of(raw);
    if (names.empty()) return failed(policy::utf8_lossy(raw));
    const char* hardlink = archive_entry_hardlink(e);
    const auto type = archive_entry_filetype(e);
    const char* symlink = type == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
    // A hard-link name is tested first, so such an entry is handled as a link whatever file type
    // it carries; sparse files and other types are refused.
    if (hardlink || type == AE_IFLNK) {
      const char* target = hardlink ? hardlink : symlink;
      if (auto bad = update_guard::check_link_target(raw, target ? target : "")) return failed(bad->message);
    } else if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_sparse_count(e) > 0) {
      return failed(policy::utf8_lossy(raw));
    }
    // For example archive mode 04775 becomes 0755.
    const mode_t mode = installed_mode(archive_entry_perm(e));

    // `names` is non-empty here, so size() - 1 cannot wrap; the leading names are folders, made as
    // needed.
    auto parent = open_dirs(names, names.size() - 1, true);
    if (!parent) return failed(parent.error());
    const int pfd = parent.value().get();
    const char* name = names.back().c_str();

    // A repeated folder entry is accepted only when a real folder is already there; anything else
    // at the name fails with EEXIST. Each entry's mode is recorded, and the last one of a name
    // wins in finish().
    if (!hardlink && type == AE_IFDIR) {
      if (::mkdirat(pfd, name, 0700) == 0) {
        Fd made(::openat(pfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) return failed_errno(errno);
        if (auto st = own(made.get()); !st) return st;
      } else if (errno == EEXIST) {
        struct stat st {};
        if (::fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return failed_errno(EEXIST);
      } else {
        return failed_errno(errno);
      }
      dir_modes_.push_back({names, mode});
      return {};
    }

    // A later entry of the same name replaces an earlier one, as tar does; a folder stays.
    if (auto st = clear(pfd, name); !st) return st;
    // The target's folders are walked without creating any, so the target must come from an
    // earlier entry.
    if (hardlink) {
      const auto tnames = names_of(hardlink);
      if (tnames.empty()) return failed(policy::utf8_lossy(hardlink));
      auto tparent = open_dirs(tnames, tnames.size() - 1, false);
      if (!tparent) return failed(tparent.error());
      // Without AT_SYMLINK_FOLLOW: a link to a symbolic link links the link itself.
      if (::linkat(tparent.value().get(), tnames.back().c_str(), pfd, name, 0) != 0) return failed_errno(errno);
      return {};
    }
    if (type == AE_IFLNK) {
      // The target text is stored as given and never followed here; fchownat with
      // AT_SYMLINK_NOFOLLOW changes the link itself.
      if (::symlinkat(symlink ? symlink : "", pfd, name) != 0) return failed_errno(errno);
      if (root_owned_ && ::fchownat(pfd, name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0) return failed_errno(errno);
      return {};
    }

    // O_EXCL after clear(): the file is always new, and creation fails if something took the name
    // in between. It stays 0600 until fchmod.
    Fd out(::openat(pfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return failed_errno(errno);
    if (auto st = own(out.get()); !st) return st;
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      // Each block comes with its offset; pwrite at that offset places it there, and a short write
      // loops on the rest, retrying EINTR.
      const int d = archive_read_data_block(in, &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return failed(archive_text(in));
      const auto* p = static_cast<const char*>(buf);
      while (size > 0) {
        const ssize_t n = ::pwrite(out.get(), p, size, offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          return failed_errno(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
      }
    }
    // Sets the length to the header's size, which also covers a tail no block wrote.
    if (archive_entry_size_is_set(e) && ::ftruncate(out.get(), archive_entry_size(e)) != 0) return failed_errno(errno);
    if (::fchmod(out.get(), mode) != 0) return failed_errno(errno);
    // A failure to set times is ignored; the entry still counts as extracted.
    if (archive_entry_mtime_is_set(e)) {
      const struct timespec times[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                                        {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      (void)::futimens(out.get(), times);
    }
    return {};
  }

  // Folder modes last, deepest first: a read-only folder set early would refuse its own entries.
  Status finish() {
    // Deepest first, so {a,b} is set before {a}; the stable sort keeps archive order within one
    // depth, so the later of two modes for one folder is applied last.
    std::stable_sort(dir_modes_.begin(), dir_modes_.end(),
                     [](const DirMode& a, const DirMode& b) { return a.names.size() > b.names.size(); });
    for (const auto& d : dir_modes_) {
      // Reopened from the root each time, without creating, since earlier fchmod calls may have
      // changed modes on the way.
      auto fd = open_dirs(d.names, d.names.size(), false);
      if (!fd) return failed(fd.error());
      if (::fchmod(fd.value().get(), d.mode) != 0) return failed_errno(errno);
    }
    return {};
  }

 private:
  struct DirMode {
    std::vector<std::string> names;
    mode_t mode;
  };

  Status own(int fd) const {
    if (root_owned_ && ::fchown(fd, 0, 0) != 0) return failed_errno(errno);
    return {};
  }

  // A missing name is fine; a folder is refused with EISDIR rather than removed.
  static Status clear(int pfd, const char* name) {
    struct stat st {};
    if (::fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Status{} : failed_errno(errno);
    if (S_ISDIR(st.st_mode)) return failed_errno(EISDIR);
    if (::unlinkat(pfd, name, 0) != 0) return failed_errno(errno);
    return {};
  }

  int root_;
  bool root_owned_;
  std::vector<DirMode> dir_modes_;
};

}  // namespace

// The memory is read in blocks of kReadBlock bytes. A filter count of two with gzip first means
// one gzip layer over the raw bytes; plain tar or nested compression is refused.
Status extract_at(std::span<const std::uint8_t> package, int dir, bool root_owned) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  if (!in) return failed("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory2(in.get(), package.data(), package.size(), update_guard::kReadBlock) != ARCHIVE_OK)
    return failed(archive_text(in.get()));
  if (archive_filter_count(in.get()) != 2 || archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
    return failed("not a single gzip stream");
  Extractor x(dir, root_owned);
  archive_entry* e = nullptr;
  while (true) {
    const int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN continues; any worse result stops before finish(), so no folder modes are
    // applied.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return failed(archive_text(in.get()));
    if (auto st = x.entry(in.get(), e); !st) return st;
  }
  return x.finish();
}

}  // namespace qv::updater
