/*
 * Runs the root helper's install as a series of refusals, each with one exit code and one line of
 * text. It first validates the arguments, walks from / to the bundle's folder by descriptors, and
 * identifies the installed bundle through its Info.plist. Only then does it read the signature
 * line and package from the input and check hash, minisign signature and package guard. It unpacks
 * into a random folder inside a root-owned work folder beside the bundle, confirms the target is
 * still the directory first opened, and swaps it in. main prepares descriptors, environment and
 * umask, calls install on standard input, and prints any error.
 */
#include "core/update/helper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/update/minisign.h"
#include "core/base/utf8.h"
#include "core/base/process.h"
#include "core/base/remove_tree.h"
#include "core/base/texts.h"
#include "core/update/extract.h"
#include "core/update/package_guard.h"
#include "core/update/path_names.h"
#include "core/update/install.h"

namespace qv::update_helper {

namespace fs = std::filesystem;
namespace text = qv::texts::update_helper;
using updater::Fd;

namespace {

// The read limit is this plus one newline plus the largest package, so a maximal line and package
// still fit.
inline constexpr std::size_t kMaxSignatureLine = 64 * 1024;
inline constexpr std::size_t kMaxPlist = update_guard::kMaxPlistBytes;

template <class... A>
std::string msg(const char* f, A&&... args) {
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

std::string shown(std::string_view p) { return policy::utf8_lossy(p); }

// Line breaks become spaces so the error stays one line on standard error: "a\nb" becomes "a b".
Answer refuse(int code, std::string line) {
  for (auto& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return {code, std::move(line)};
}

// Exactly 64 characters of 0-9 and a-f; uppercase digits are refused.
bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The plain names of an absolute path; nothing when it has "." or ".." or is not absolute.
std::optional<std::vector<std::string>> absolute_names(std::string_view p) {
  if (p.empty() || p[0] != '/') return std::nullopt;
  return updater::path_names(p, true);
}

// Reads `in_fd` to its end, at most `limit` bytes (one more tells that there was more).
bool read_all(int fd, std::string& out, std::size_t limit, int& err) {
  char buf[65536];
  // Stops once the text is longer than `limit`, possibly by up to one buffer: with limit 10, one
  // 65536-byte read ends the loop and returns true, and the caller detects the surplus by size.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_plist(int bundle_fd, std::string& why) {
  Fd contents(::openat(bundle_fd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!contents) {
    why = process::os_error_text(errno);
    return std::nullopt;
  }
  // O_NONBLOCK so opening a FIFO placed there does not wait for a writer; the S_ISREG check then
  // refuses it.
  Fd f(::openat(contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f || ::fstat(f.get(), &st) != 0) {
    why = process::os_error_text(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPlist) {
    why = texts::update_guard::kPlistTooBig;
    return std::nullopt;
  }
  std::string data;
  int err = 0;
  if (!read_all(f.get(), data, kMaxPlist, err)) {
    why = process::os_error_text(err);
    return std::nullopt;
  }
  // Checked again after reading because the file may have grown since fstat.
  if (data.size() > kMaxPlist) {
    why = texts::update_guard::kPlistTooBig;
    return std::nullopt;
  }
  return data;
}

}  // namespace

Answer install(const std::vector<std::string>& args, int in_fd, const Config& config) {
  namespace ut = texts::updater;
  // Exactly "install", a path and a hash; the root check follows, and both refusals use kUsage.
  if (args.size() != 3 || args[0] != "install" || !lower_hex64(args[2])) return refuse(kUsage, text::kUsage);
  if (::geteuid() != 0) return refuse(kUsage, text::kNotRoot);
  const std::string& bundle = args[1];
  const std::string& want_sha = args[2];

  // ---- the target: a real Quorvel.app of ours, in folders only root can change ----
  const auto names = absolute_names(bundle);
  // For "/opt/Quorvel.app" the names are {"opt", "Quorvel.app"}: k = 0 checks "/" and opens "opt",
  // and k = 1 checks /opt as the bundle's own folder and stops.
  if (!names || names->empty() || names->back() != update_guard::kBundleName)
    return refuse(kTarget, msg(text::kBadBundlePath, shown(bundle)));
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  for (std::size_t k = 0;; ++k) {
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return refuse(kTarget, msg(text::kUnsafeFolder, shown(walked.empty() ? "/" : walked)));
    // Folders above the bundle's may be sticky ones like /tmp, where others cannot rename what is
    // root's; the bundle's own folder, where the staging folder and the swap happen, may not.
    const bool own_folder = k + 1 == names->size();
    const bool others_write = (st.st_mode & 022) != 0;
    // Each folder must be a directory owned by root; one writable by group or others passes only
    // when sticky and not the bundle's own folder.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (others_write && (own_folder || !(st.st_mode & S_ISVTX))))
      return refuse(kTarget, msg(text::kUnsafeFolder, shown(walked.empty() ? "/" : walked)));
    if (own_folder) break;
    walked += "/" + (*names)[k];
    Fd next(::openat(dir.get(), (*names)[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return refuse(kTarget, msg(text::kUnsafeFolder, shown(walked)));
    dir = std::move(next);
  }
  const Fd parent = std::move(dir);
  const std::string parent_path = walked.empty() ? "/" : walked;
  const char* app = update_guard::kBundleName.data();
  struct stat target_st {};
  // target_st is kept so the swap can later confirm the same device and inode.
  if (::fstatat(parent.get(), app, &target_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(target_st.st_mode))
    return refuse(kTarget, msg(text::kNotDirectory, shown(bundle)));
  Fd target(::openat(parent.get(), app, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target) return refuse(kTarget, msg(text::kNotDirectory, shown(bundle)));
  std::string why;
  const auto plist = read_plist(target.get(), why);
  if (!plist) return refuse(kTarget, msg(text::kPlistUnreadable, why));
  const auto installed = update_guard::plist_info(*plist);
  if (!installed) return refuse(kTarget, msg(text::kPlistUnreadable, installed.rejection().message));
  if (installed.value().bundle_id != config.app_id)
    return refuse(kTarget, msg(text::kWrongId, shown(installed.value().bundle_id), config.app_id));

  // ---- the input: signature line, then the package, in our own memory ----
  std::string input;
  int err = 0;
  // The input is read only after the target has passed its checks.
  if (!read_all(in_fd, input, kMaxSignatureLine + 1 + update_guard::kMaxPackageBytes, err))
    return refuse(kPackage, msg(text::kInputFailed, process::os_error_text(err)));
  const auto nl = input.find('\n');
  // The signature is everything before the first newline; no newline or a line longer than
  // kMaxSignatureLine is refused.
  if (nl == std::string::npos || nl > kMaxSignatureLine)
    return refuse(kPackage, msg(text::kInputFailed, texts::update_guard::kSigNoTrusted));
  const std::string signature = input.substr(0, nl);
  const std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(input.data()) + nl + 1,
                                              input.size() - nl - 1);
  // Needed because the read limit admits more than the package maximum.
  if (package.size() > update_guard::kMaxPackageBytes)
    return refuse(kPackage, msg(text::kInputTooBig, update_guard::kMaxPackageBytes));
  const std::string sha = updater::sha256_hex(package);
  if (sha != want_sha) return refuse(kPackage, msg(text::kHashMismatch, sha, want_sha));
  const auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return refuse(kPackage, msg(text::kSignature, key.error()));
  if (auto v = minisign::verify(package, signature, key.value()); !v)
    return refuse(kPackage, msg(text::kSignature, v.error()));
  // The guard against what is installed here: the offered version is the package's own, which
  // the signature's protected file name must then name.
  const auto inner = update_guard::inspect_package(package);
  if (!inner) return refuse(kPackage, msg(text::kRejected, inner.rejection().code, inner.rejection().message));
  const auto verdict = update_guard::verify_update(package, signature, inner.value().version,
                                                   installed.value().version, config.app_id, config.arch);
  if (!verdict) return refuse(kPackage, msg(text::kRejected, verdict.rejection().code, verdict.rejection().message));

  // ---- staging: root's own folder beside the target, on its filesystem ----
  const std::string work_name(updater::kWorkDirName);
  const std::string work_path = (fs::path(parent_path) / work_name).string();
  struct stat work_st {};
  // An existing work folder must pass for owner 0; a missing one is made 0700; any other lstat
  // failure, or a failed mkdirat, is refused.
  if (::fstatat(parent.get(), work_name.c_str(), &work_st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!updater::trusted_work_dir(work_st, 0)) return refuse(kTarget, msg(text::kStagingUntrusted, shown(work_path)));
  } else if (errno != ENOENT || ::mkdirat(parent.get(), work_name.c_str(), 0700) != 0) {
    return refuse(kInstall, msg(text::kStagingFailed, process::os_error_text(errno)));
  }
  Fd work(::openat(parent.get(), work_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Reopened without following a link and checked again on the descriptor; the same device as the
  // target keeps the later renames within one filesystem.
  if (!work || ::fstat(work.get(), &work_st) != 0 || !updater::trusted_work_dir(work_st, 0) ||
      work_st.st_dev != target_st.st_dev)
    return refuse(kTarget, msg(text::kStagingUntrusted, shown(work_path)));
  {
    // Whatever an interrupted run of ours left in it.
    std::error_code ec;
    std::vector<fs::path> stale;
    // Errors are collected in `ec` and ignored; a failed listing removes nothing.
    for (const auto& e : fs::directory_iterator(work_path, ec)) stale.push_back(e.path());
    for (const auto& p : stale) remove_tree(p);
  }
  std::string attempt;
  auto made = updater::make_temp_dir_at(work.get(), "install-", attempt);
  if (!made) return refuse(kInstall, msg(text::kStagingFailed, made.error()));
  const Fd staging = std::move(made.value());
  const fs::path attempt_path = fs::path(work_path) / attempt;
  // Runs on every return from here on: removes the attempt folder, which after a swap holds the
  // old bundle, and tries rmdir on the work folder, which only succeeds when it is empty.
  struct Cleanup {
    fs::path attempt, work;
    ~Cleanup() {
      remove_tree(attempt);
      ::rmdir(work.c_str());
    }
  } cleanup{attempt_path, work_path};

  if (auto st = updater::extract_at(package, staging.get(), true); !st) return refuse(kInstall, st.error());
  struct stat fresh_st {};
  if (::fstatat(staging.get(), app, &fresh_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(fresh_st.st_mode))
    return refuse(kInstall, ut::kNotDirectory);

  // ---- the swap, exactly as the per-user route: one exchange, or two renames where there is none ----
  struct stat now {};
  // The bundle name must still be the directory opened at the start, compared by inode and device.
  if (::fstatat(parent.get(), app, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != target_st.st_ino ||
      now.st_dev != target_st.st_dev)
    return refuse(kInstall, msg(text::kTargetChanged, shown(bundle)));
  const int x = updater::exchange_at(staging.get(), app, parent.get(), app);
  if (x != 0) {
    // A non-zero result is an error number; only one that exchange_unsupported accepts leads to
    // the two renames. If the second rename fails, moving the old bundle back is attempted and its
    // result is not checked.
    if (!updater::exchange_unsupported(x)) return refuse(kInstall, msg(ut::kSwapFailed, process::os_error_text(x)));
    const char* aside = updater::kAsideName.data();
    if (::renameat(parent.get(), app, staging.get(), aside) != 0)
      return refuse(kInstall, msg(ut::kMoveOldFailed, process::os_error_text(errno)));
    if (::renameat(staging.get(), app, parent.get(), app) != 0) {
      const int e = errno;
      ::renameat(staging.get(), aside, parent.get(), app);
      return refuse(kInstall, msg(ut::kMoveNewFailed, shown(bundle), process::os_error_text(e)));
    }
  }
  return {};  // the old tree goes with the staging folder
}

// Each closed descriptor among 0 to 2 is reopened on /dev/null; open takes the lowest free number,
// which equals fd because lower ones are already open. The environment is then reduced to the
// fixed PATH, and the umask is set before install runs.
int main(int argc, char** argv, const Config& config) {
  // A caller may have closed the standard descriptors: files opened later must not take their
  // numbers (and an error line end up inside one).
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return kUsage;
  ::clearenv();
  ::setenv("PATH", std::string(kPath).c_str(), 1);
  ::umask(022);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Standard input carries the signature line and package.
  const Answer r = install(args, 0, config);
  if (r.code != 0) {
    // The newline is added here; the write's result is ignored and the exit code alone reports the
    // outcome.
    const std::string line = r.error + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  return r.code;
}

}  // namespace qv::update_helper
