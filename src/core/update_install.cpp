/*
 * Installs a downloaded update package over the running application bundle, with the receipt,
 * hashing, time text, relaunch and staging helpers around it. install_package picks a working
 * folder, which is beside the bundle when its folder is writable and in the temporary directory
 * otherwise. extract unpacks the gzip tar there while holding the process-wide working-directory
 * lock. Then replace_bundle swaps the new bundle in by exchange or by rename-aside, or
 * install_elevated runs the fixed script under pkexec, and InstallSeam hooks can fail named steps
 * on demand. prepare_staging points TMPDIR at a folder beside the bundle until Staging::finish
 * restores it.
 */
#include "core/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/files.h"
#include "core/policy.h"
#include "core/remove_tree.h"
#include "core/texts.h"
#include "core/update_guard.h"

#ifndef RENAME_EXCHANGE
// The exchange flag for renameat2, defined here for headers that lack it; exchange_paths passes it
// to the raw system call.
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace qv::updater {

namespace fs = std::filesystem;
namespace text = qv::texts::updater;

namespace {

// fmt::runtime skips the compile-time format check, so a template whose placeholders do not fit
// the arguments throws fmt::format_error at this call.
template <class... A>
std::string msg(const char* f, A&&... args) {
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

// Paths in messages go through utf8_lossy, so a file name with invalid UTF-8 still gives valid
// text.
std::string shown(const fs::path& p) { return policy::utf8_lossy(p.string()); }


// Deleters that let unique_ptr free libarchive's read and write handles on every return path of
// extract.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive may have no error string; a fixed text then takes its place, and either way the
// result is made valid UTF-8.
std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return policy::utf8_lossy(e ? e : "unknown error");
}

// libarchive writes relative to the working directory, and its secure flags refuse absolute
// paths, so the extraction changes into the working folder for its duration. The working
// directory is process-wide: one extraction at a time, and nothing else of ours uses relative paths.
std::mutex g_cwd_mutex;

// Holds g_cwd_mutex for its whole life and returns to the previous directory through a descriptor
// opened before the change, so the way back does not depend on that directory's path.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : lock_(g_cwd_mutex) {
    // When this open fails, err_ records its errno, chdir is not tried and ok() stays false.
    saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved_ >= 0 && ::chdir(dir.c_str()) == 0) ok_ = true;
    else err_ = errno;
  }
  // Goes back only when the chdir succeeded; the lock is released after this body, when the
  // members are destroyed.
  ~InDirectory() {
    if (saved_ >= 0) {
      if (ok_ && ::fchdir(saved_) != 0) {
        // Nothing sensible is left to do; the working directory is not used for anything else.
      }
      ::close(saved_);
    }
  }
  // Not copyable: each object owns the lock and the saved descriptor exactly once.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  bool ok() const { return ok_; }
  int error() const { return err_; }

 private:
  std::lock_guard<std::mutex> lock_;
  int saved_ = -1;
  bool ok_ = false;
  int err_ = 0;
};

// Extracts the package into `work`. The guard has checked it; the same entry rules apply again
// here, and libarchive's secure flags keep every entry and link inside the folder.
Status extract(std::span<const std::uint8_t> package, const fs::path& work) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  // A null handle from either constructor is reported as running out of memory.
  if (!in || !out) return Err{msg(text::kExtractFailed, "out of memory")};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory2(in.get(), package.data(), package.size(), update_guard::kReadBlock) != ARCHIVE_OK)
    return Err{msg(text::kExtractFailed, archive_text(in.get()))};
  // Exactly two filters with gzip at index 0 are required, so any other arrangement of compression
  // layers is refused before an entry is read.
  if (archive_filter_count(in.get()) != 2 || archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
    return Err{msg(text::kExtractFailed, "not a single gzip stream")};
  // Besides the secure flags, PERM applies the masked modes and TIME the timestamps; with no owner
  // flag, ownership is not taken from the archive.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_TIME);

  // The directory change comes after the handles are ready and lasts until extract returns, so
  // every write below is relative to `work` and happens under the lock.
  InDirectory cd(work);
  if (!cd.ok()) return Err{msg(text::kExtractFailed, process::os_error_text(cd.error()))};
  archive_entry* e = nullptr;
  while (true) {
    // Warnings are tolerated; any other result ends the extraction, and whatever was already
    // written stays for install_package's cleanup.
    const int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Err{msg(text::kExtractFailed, archive_text(in.get()))};
    const char* path = archive_entry_pathname(e);
    if (!path) return Err{msg(text::kExtractFailed, "entry without a path")};
    // The guard's entry-path rule runs again on each header, so a path it refuses is refused here
    // too.
    if (auto bad = update_guard::check_entry_path(path)) return Err{msg(text::kExtractFailed, bad->message)};
    const char* hardlink = archive_entry_hardlink(e);
    const auto type = archive_entry_filetype(e);
    // A hard link is recognized by its target name, whatever file type it carries; both kinds of
    // link have their target checked against the entry's path.
    if (hardlink || type == AE_IFLNK) {
      const char* target = hardlink ? hardlink : archive_entry_symlink(e);
      if (auto bad = update_guard::check_link_target(path, target ? target : ""))
        return Err{msg(text::kExtractFailed, bad->message)};
    } else if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_sparse_count(e) > 0) {
      return Err{msg(text::kExtractFailed, policy::utf8_lossy(path))};
    }
    // No set-id bits from a package, whoever ends up owning the files.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) return Err{msg(text::kExtractFailed, archive_text(out.get()))};
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      // Each block is written at the offset libarchive reports for it; ARCHIVE_WARN while reading
      // is tolerated as for headers.
      const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return Err{msg(text::kExtractFailed, archive_text(in.get()))};
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return Err{msg(text::kExtractFailed, archive_text(out.get()))};
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return Err{msg(text::kExtractFailed, archive_text(out.get()))};
  }
  // Closing the writer applies attributes libarchive defers until the end, such as directory modes
  // and times, so a failure here fails the extraction.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Err{msg(text::kExtractFailed, archive_text(out.get()))};
  return {};
}

// A fresh working folder under `base`, which is created first when it is our own folder beside
// the bundle.
Result<fs::path> make_work_dir(const fs::path& base, bool beside) {
  if (beside) {
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
      return Err{msg(text::kWorkDirFailed, shown(base), process::os_error_text(errno))};
    // A link in its place would take the unpacked bundle somewhere else.
    struct stat st {};
    // lstat rather than stat, so a symbolic link at `base` fails here even when it points at a
    // directory; this is reported as ENOTDIR.
    if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Err{msg(text::kWorkDirFailed, shown(base), process::os_error_text(ENOTDIR))};
  }
  std::string tmpl = (base / (beside ? "install-XXXXXX" : "quorvel-install-XXXXXX")).string();
  // mkdtemp replaces the six X characters in tmpl's own buffer and creates the folder with mode
  // 0700, so tmpl then holds the real name.
  if (!::mkdtemp(tmpl.data())) return Err{msg(text::kWorkDirFailed, shown(tmpl), process::os_error_text(errno))};
  return fs::path(tmpl);
}

// Without a hook, every step succeeds.
Status step(const InstallSeam& seam, std::string_view name) { return seam.at ? seam.at(name) : Status{}; }

// The fixed script with administrator rights; the paths travel as its arguments.
Status install_elevated(const fs::path& bundle, const InstallSeam& seam, const fs::path& fresh) {
  process::Command cmd;
  cmd.program = seam.pkexec.string();
  // Inside the script, $0 is "sh", $1 the extracted bundle and $2 the destination, so the paths
  // are never read as shell text.
  cmd.args = {"/bin/sh", "-c", std::string(kElevatedInstallScript), "sh", fresh.string(), bundle.string()};
  // The child shares this process's streams, so pkexec's prompt and the script's errors appear
  // wherever this process's do.
  cmd.in = cmd.out = cmd.err = process::Stdio::Inherit;
  auto child = process::spawn(cmd);
  if (!child) return Err{msg(text::kPkexecStartFailed, child.error())};
  const auto st = child.value().wait();
  // A failed wait and a status without an exit code are both reported as -1; otherwise the nonzero
  // exit code is shown.
  if (!st || st->code != 0) return Err{msg(text::kPkexecFailed, st && st->code ? *st->code : -1)};
  return {};
}

}  // namespace

// Works on the path's text alone: /x/App.app/Contents/MacOS/app gives /x/App.app, and only the
// MacOS folder name and the .app extension are checked.
std::optional<fs::path> app_bundle_of(const fs::path& exe) {
  const fs::path folder = exe.parent_path();
  if (folder.filename() != "MacOS") return std::nullopt;
  const fs::path bundle = folder.parent_path().parent_path();
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

bool same_device(const fs::path& a, const fs::path& b) {
  // Climbs toward the root until stat succeeds, so a path still to be created is judged by its
  // nearest existing ancestor; a relative path that never resolves ends at the empty path and
  // gives nothing.
  auto device_of = [](fs::path p) -> std::optional<dev_t> {
    while (true) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) return st.st_dev;
      if (!p.has_relative_path() || p.parent_path() == p || p.empty()) return std::nullopt;
      p = p.parent_path();
    }
  };
  const auto da = device_of(a), db = device_of(b);
  // An unknown device on either side gives false, which makes prepare_staging stage.
  return da && db && *da == *db;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  // libsodium writes the 32-byte digest; each byte becomes two lower-case hex digits, 64 in all.
  crypto_hash_sha256(out, bytes.data(), bytes.size());
  std::string hex;
  for (auto c : out) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string iso_utc(std::uint64_t secs) {
  // Days to civil date (proleptic Gregorian), after H. Hinnant's days_from_civil inverse.
  const std::uint64_t days = secs / 86400, rem = secs % 86400;
  // The 719468-day shift puts day 0 at 0000-03-01, so years run from March to February; for secs 0
  // this gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, y 1970.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March: 0 to 9 are March to December, and 10 and 11 are January and
  // February, which belong to the next civil year (the +1 in y).
  const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

Status write_receipt(const fs::path& data_dir, const Receipt& r) {
  std::error_code ec;
  // An existing data directory is not an error.
  fs::create_directories(data_dir, ec);
  if (ec) return Err{ec.message()};
  std::string body;
  try {
    nlohmann::json j = nlohmann::json::object();  // keys in byte order, as the record wants them
    j["at"] = r.at;
    j["from"] = r.from;
    j["pkgSha256"] = r.pkg_sha256;
    j["pubkeyFingerprint"] = r.pubkey_fingerprint;
    // Without a source the key is left out entirely rather than written as null.
    if (r.source) j["source"] = *r.source;
    j["to"] = r.to;
    j["v"] = 1;
    body = j.dump();
  } catch (const std::exception& ex) {
    return Err{ex.what()};
  }
  // The temporary file sits in the same directory, so the final rename replaces the receipt in one
  // step.
  const fs::path tmp = data_dir / (std::string(kReceiptFile) + ".tmp");
  ::unlink(tmp.c_str());
  // The unlink above clears a leftover from an interrupted write that O_EXCL would refuse; with
  // O_EXCL, a link placed at this name is not followed either.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err{process::os_error_text(errno)};
  Status st = files::write_all_synced(fd, body);
  // A close error is reported only when the write succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && st) st = Err{process::os_error_text(errno)};
  if (!st) return st;
  // rename replaces an earlier receipt atomically; a reader sees the old file or the complete new
  // one.
  if (::rename(tmp.c_str(), (data_dir / kReceiptFile).c_str()) != 0) return Err{process::os_error_text(errno)};
  return {};
}

void remove_receipt(const fs::path& data_dir) {
  ::unlink((data_dir / kReceiptFile).c_str());
  ::unlink((data_dir / (std::string(kReceiptFile) + ".tmp")).c_str());
}

// The copy goes to $dst.quorvel-new beside the destination, so the final mv -T is a rename within
// one folder. The old bundle waits at $dst.quorvel-old and is moved back if that mv fails, while
// set -eu stops at the first failing step and the EXIT trap removes any leftover new copy.
const std::string_view kElevatedInstallScript =
    "set -eu\n"
    "src=$1 dst=$2\n"
    "new=$dst.quorvel-new old=$dst.quorvel-old\n"
    "trap '/bin/rm -rf -- \"$new\"' EXIT\n"
    "/bin/rm -rf -- \"$new\" \"$old\"\n"
    "/bin/cp -R -P --preserve=mode,timestamps,links -- \"$src\" \"$new\"\n"
    "if [ -e \"$dst\" ] || [ -L \"$dst\" ]; then /bin/mv -T -- \"$dst\" \"$old\"; fi\n"
    "if /bin/mv -T -- \"$new\" \"$dst\"; then /bin/rm -rf -- \"$old\"; exit 0; fi\n"
    "if [ -e \"$old\" ]; then /bin/mv -T -- \"$old\" \"$dst\"; fi\n"
    "exit 1\n";

// These two errors are the ones treated as the exchange not being available; replace_bundle falls
// back to the rename route only for them.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS; }

// Returns 0 on success or the errno of the failed call; an exchange needs both paths to exist.
int exchange_paths(const fs::path& a, const fs::path& b) {
  // Through the system call itself: older C libraries lack the wrapper.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

Status replace_bundle(const fs::path& fresh, const fs::path& bundle, const fs::path& aside, const InstallSeam& seam) {
  struct stat old {};
  // lstat, so a link at the bundle path also counts as an old bundle to swap or move aside.
  const bool has_old = ::lstat(bundle.c_str(), &old) == 0;
  if (has_old) {
    // One atomic swap: at no instant is there no application at the bundle's path.
    const int err = seam.no_exchange ? EINVAL : exchange_paths(fresh, bundle);
    if (err == 0) {
      (void)step(seam, "swapped");
      return {};
    }
    // Any other error fails the install with nothing moved.
    if (!exchange_unsupported(err)) return Err{msg(text::kSwapFailed, process::os_error_text(err))};
    if (seam.log) seam.log(msg(texts::update_recovery::kLogNoExchange, shown(bundle.parent_path()), process::os_error_text(err)));
  }
  // aside lies in the working folder beside the bundle, so this is a rename within one filesystem.
  if (has_old && ::rename(bundle.c_str(), aside.c_str()) != 0)
    return Err{msg(text::kMoveOldFailed, process::os_error_text(errno))};
  // Moves the old bundle back unless the "put-back" hook refuses; a failing rename here goes
  // unreported and the original error is returned.
  auto put_back = [&] {
    if (has_old && step(seam, "put-back")) ::rename(aside.c_str(), bundle.c_str());
  };
  if (auto st = step(seam, "moved-aside"); !st) {
    put_back();
    return st;
  }
  // With no old bundle, this rename is the whole install.
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    const int err = errno;
    put_back();
    return Err{msg(text::kMoveNewFailed, shown(bundle), process::os_error_text(err))};
  }
  return {};
}

Status install_package(std::span<const std::uint8_t> package, const fs::path& bundle, const InstallSeam& seam) {
  // A bare name has an empty parent, which stands for the current directory.
  const fs::path parent = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  // Writability decides the route: a working folder beside the bundle with plain renames, or the
  // temporary directory with pkexec, which must then be executable.
  const bool writable = ::access(parent.c_str(), W_OK) == 0;
  if (!writable && ::access(seam.pkexec.c_str(), X_OK) != 0) return Err{msg(text::kNoPkexec, shown(parent))};

  fs::path base = parent / kWorkDirName;
  if (!writable) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    // Falls back to /tmp when the temporary directory cannot be determined.
    if (ec) base = "/tmp";
  }
  auto work = make_work_dir(base, writable);
  if (!work) return Err{work.error()};
  // Runs on every return below: it removes the working tree, including any old bundle left in it,
  // and for the folder beside the bundle tries rmdir, which fails while the folder still holds
  // something.
  struct Cleanup {
    fs::path p;
    std::optional<fs::path> base;
    ~Cleanup() {
      remove_tree(p);
      if (base) ::rmdir(base->c_str());  // ours alone; still in use (staging) it is not empty
    }
  } cleanup{work.value(), writable ? std::optional<fs::path>(base) : std::nullopt};

  if (auto st = extract(package, work.value()); !st) return st;
  // The package must hold kBundleName as a real directory; lstat means a link by that name is
  // refused.
  const fs::path fresh = work.value() / update_guard::kBundleName;
  struct stat fst {};
  if (::lstat(fresh.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) return Err{text::kNotDirectory};
  // The seam can stop the install here, after extraction and before anything at the bundle path
  // changes.
  if (auto st = step(seam, "extracted"); !st) return st;

  if (!writable) return install_elevated(bundle, seam, fresh);
  return replace_bundle(fresh, bundle, work.value() / kAsideName, seam);
}

// Doubled braces in the format string stand for single ones. ${s##*) } drops everything up to the
// last ") ", leaving the state in $1 and the start time in ${20}; t is empty on the first call and
// takes that start time, and later calls compare against it. The loop polls every 0.2 seconds.
std::string relaunch_script(pid_t pid) {
  // `kill -0` would wait forever on a zombie that nobody reaps: read the process's state (the
  // field after the command name, which may hold spaces and parentheses) and its start time (so
  // that a new process with the same id counts as the end). Its own arguments stay untouched for
  // the exec: `set --` inside a function only sets the function's.
  return fmt::format(
      "alive() {{ read -r s </proc/{}/stat || return 1; set -- ${{s##*) }}; case $1 in Z|X) return 1;; esac; "
      "[ -n \"$t\" ] || t=${{20}}; [ \"${{20}}\" = \"$t\" ]; }}; t=; "
      "while alive 2>/dev/null; do sleep 0.2; done; sleep 0.5; exec \"$0\" \"$@\"",
      pid);
}

Result<process::Child> start_relaunch(pid_t pid, const fs::path& exe, const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.program = "/bin/sh";
  // With sh -c, exe becomes the script's $0 and the extra args its $1 onward, which the closing
  // exec "$0" "$@" runs.
  cmd.args = {"-c", relaunch_script(pid), exe.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.in = cmd.out = cmd.err = process::Stdio::Null;
  return process::spawn(cmd);
}

}  // namespace qv::updater

namespace qv::update_flow {

namespace fs = std::filesystem;

void Staging::finish() const {
  // The folder is removed first; TMPDIR then gets its saved value back, or is unset again.
  remove_tree(dir);
  if (previous_tmpdir)
    ::setenv("TMPDIR", previous_tmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

std::optional<Staging> prepare_staging(const std::optional<fs::path>& bundle,
                                       const std::function<void(std::string_view)>& log) {
  namespace text = qv::texts::update_flow;
  // No staging without a bundle, when the temporary directory already shares the bundle's device,
  // or when the bundle path has no parent.
  if (!bundle) return std::nullopt;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  if (updater::same_device(tmp, *bundle)) return std::nullopt;
  const fs::path parent = bundle->parent_path();
  if (parent.empty()) return std::nullopt;
  const fs::path dir = parent / kStagingDirName;
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) {
    log(fmt::format(fmt::runtime(text::kLogStagingFailed), policy::utf8_lossy(dir.string()), ec.message()));
    return std::nullopt;
  }
  Staging s{dir, std::nullopt};
  // The previous value is saved before setenv overwrites it, so finish can restore it; the change
  // affects the environment of the whole process.
  if (const char* prev = std::getenv("TMPDIR")) s.previous_tmpdir = prev;
  ::setenv("TMPDIR", dir.c_str(), 1);
  log(fmt::format(fmt::runtime(text::kLogStaging), policy::utf8_lossy(dir.string())));
  return s;
}

}  // namespace qv::update_flow
