#include "core/update/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/base/files.h"
#include "core/base/utf8.h"
#include "core/base/remove_tree.h"
#include "core/base/texts.h"
#include "core/update/extract.h"
#include "core/update/package_guard.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace qv::updater {

namespace fs = std::filesystem;
namespace text = qv::texts::updater;

namespace {

template <class... A>
std::string msg(const char* f, A&&... args) {
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

std::string shown(const fs::path& p) { return policy::utf8_lossy(p.string()); }


// A fresh working folder "install-XXXXXX" in our own folder beside the bundle, which is made
// first, or made again when it is not ours alone (see ensure_work_dir).
Result<fs::path> make_work_dir(const fs::path& base, Fd& fd) {
  if (auto st = ensure_work_dir(base, ::geteuid()); !st)
    return Err{msg(text::kWorkDirFailed, shown(base), st.error())};
  Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) return Err{msg(text::kWorkDirFailed, shown(base), process::os_error_text(errno))};
  std::string name;
  auto made = make_temp_dir_at(parent.get(), "install-", name);
  if (!made) return Err{msg(text::kWorkDirFailed, shown(base / "install-XXXXXX"), made.error())};
  fd = std::move(made.value());
  return base / name;
}

Status step(const InstallSeam& seam, std::string_view name) { return seam.at ? seam.at(name) : Status{}; }

// Writes all of `bytes` to `fd`; false when the reader went away (the helper refused early).
// SIGPIPE is held back on this thread for the write and taken off it again, so that a reader
// that ends early costs an error, not the process.
bool feed(int fd, std::string_view bytes) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok) {
    const struct timespec zero {};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The last line the helper (or pkexec) wrote, for the error text.
std::string last_line(std::string out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const auto nl = out.rfind('\n');
  if (nl != std::string::npos) out.erase(0, nl + 1);
  if (out.size() > 2000) out.resize(2000);
  return policy::utf8_lossy(out);
}

// The helper may only be run as root when nobody but root can have changed it: the file and
// every folder up to the bundle's are root's and not writable by others.
Status helper_trusted(const fs::path& helper, const fs::path& bundle) {
  for (fs::path p = helper;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || (p == helper ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) ||
        st.st_uid != 0 || (st.st_mode & 022) != 0)
      return Err{msg(text::kHelperUntrusted, shown(helper))};
    if (p == bundle || p.parent_path() == p) return {};
  }
}

// The administrator route: pkexec runs the root helper with fixed arguments, the signature line and
// the package on its standard input. The helper trusts none of what this process did or wrote.
Status install_elevated(std::span<const std::uint8_t> package, const fs::path& bundle, const InstallSeam& seam) {
  const fs::path helper = seam.helper.empty() ? bundle / "Contents" / "MacOS" / std::string(kHelperName) : seam.helper;
  if (auto st = helper_trusted(helper, bundle); !st) return st;
  process::Command cmd;
  cmd.program = seam.pkexec.string();
  cmd.args = {helper.string(), "install", bundle.string(), sha256_hex(package)};
  cmd.in = process::Stdio::Pipe;
  cmd.err = process::Stdio::Pipe;
  cmd.out = process::Stdio::Null;
  auto child = process::spawn(cmd);
  if (!child) return Err{msg(text::kPkexecStartFailed, child.error())};
  const int err_fd = child.value().take_stderr();
  std::string line = seam.signature;
  line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }), line.end());
  line += '\n';
  if (feed(child.value().stdin_fd(), line))
    feed(child.value().stdin_fd(), std::string_view(reinterpret_cast<const char*>(package.data()), package.size()));
  child.value().close_stdin();
  std::string err_text;
  if (err_fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (err_text.size() < 65536) err_text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err_fd);
  }
  const auto st = child.value().wait();
  if (st && st->code == 0) return {};
  const int code = st && st->code ? *st->code : -1;
  // pkexec's own answers: the dialog was dismissed, or the user is not authorised.
  if (code == 126) return Err{text::kAuthDismissed};
  if (code == 127) return Err{text::kAuthRefused};
  const std::string why = last_line(err_text);
  return Err{why.empty() ? msg(text::kPkexecFailed, code) : msg(text::kHelperFailed, code, why)};
}

}  // namespace

std::optional<fs::path> app_bundle_of(const fs::path& exe) {
  const fs::path folder = exe.parent_path();
  if (folder.filename() != "MacOS") return std::nullopt;
  const fs::path bundle = folder.parent_path().parent_path();
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

bool same_device(const fs::path& a, const fs::path& b) {
  auto device_of = [](fs::path p) -> std::optional<dev_t> {
    while (true) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) return st.st_dev;
      if (!p.has_relative_path() || p.parent_path() == p || p.empty()) return std::nullopt;
      p = p.parent_path();
    }
  };
  const auto da = device_of(a), db = device_of(b);
  return da && db && *da == *db;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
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
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

Status write_receipt(const fs::path& data_dir, const Receipt& r) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return Err{ec.message()};
  std::string body;
  try {
    nlohmann::json j = nlohmann::json::object();  // keys in byte order, as the record wants them
    j["at"] = r.at;
    j["from"] = r.from;
    j["pkgSha256"] = r.pkg_sha256;
    j["pubkeyFingerprint"] = r.pubkey_fingerprint;
    if (r.source) j["source"] = *r.source;
    j["to"] = r.to;
    j["v"] = 1;
    body = j.dump();
  } catch (const std::exception& ex) {
    return Err{ex.what()};
  }
  const fs::path tmp = data_dir / (std::string(kReceiptFile) + ".tmp");
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err{process::os_error_text(errno)};
  Status st = files::write_all_synced(fd, body);
  if (::close(fd) != 0 && st) st = Err{process::os_error_text(errno)};
  if (!st) return st;
  if (::rename(tmp.c_str(), (data_dir / kReceiptFile).c_str()) != 0) return Err{process::os_error_text(errno)};
  return {};
}

void remove_receipt(const fs::path& data_dir) {
  ::unlink((data_dir / kReceiptFile).c_str());
  ::unlink((data_dir / (std::string(kReceiptFile) + ".tmp")).c_str());
}

bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS; }

int exchange_at(int a_dir, const char* a, int b_dir, const char* b) {
  // Through the system call itself: older C libraries lack the wrapper.
  if (::syscall(SYS_renameat2, a_dir, a, b_dir, b, RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

int exchange_paths(const fs::path& a, const fs::path& b) { return exchange_at(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str()); }

Status replace_bundle(const fs::path& fresh, const fs::path& bundle, const fs::path& aside, const InstallSeam& seam) {
  struct stat old {};
  const bool has_old = ::lstat(bundle.c_str(), &old) == 0;
  if (has_old) {
    // One atomic swap: at no instant is there no application at the bundle's path.
    const int err = seam.no_exchange ? EINVAL : exchange_paths(fresh, bundle);
    if (err == 0) {
      (void)step(seam, "swapped");
      return {};
    }
    if (!exchange_unsupported(err)) return Err{msg(text::kSwapFailed, process::os_error_text(err))};
    if (seam.log) seam.log(msg(texts::update_recovery::kLogNoExchange, shown(bundle.parent_path()), process::os_error_text(err)));
  }
  if (has_old && ::rename(bundle.c_str(), aside.c_str()) != 0)
    return Err{msg(text::kMoveOldFailed, process::os_error_text(errno))};
  auto put_back = [&] {
    if (has_old && step(seam, "put-back")) ::rename(aside.c_str(), bundle.c_str());
  };
  if (auto st = step(seam, "moved-aside"); !st) {
    put_back();
    return st;
  }
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    const int err = errno;
    put_back();
    return Err{msg(text::kMoveNewFailed, shown(bundle), process::os_error_text(err))};
  }
  return {};
}

Status install_package(std::span<const std::uint8_t> package, const fs::path& bundle, const InstallSeam& seam) {
  const fs::path parent = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  if (seam.elevate || ::access(parent.c_str(), W_OK) != 0) {
    if (::access(seam.pkexec.c_str(), X_OK) != 0) return Err{msg(text::kNoPkexec, shown(parent))};
    return install_elevated(package, bundle, seam);
  }

  const fs::path base = parent / kWorkDirName;
  Fd work_fd;
  auto work = make_work_dir(base, work_fd);
  if (!work) return Err{work.error()};
  struct Cleanup {
    fs::path p, base;
    ~Cleanup() {
      remove_tree(p);
      ::rmdir(base.c_str());  // ours alone; still in use (staging) it is not empty
    }
  } cleanup{work.value(), base};

  if (auto st = extract_at(package, work_fd.get(), false); !st) return st;
  const fs::path fresh = work.value() / update_guard::kBundleName;
  struct stat fst {};
  if (::fstatat(work_fd.get(), std::string(update_guard::kBundleName).c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(fst.st_mode))
    return Err{text::kNotDirectory};
  if (auto st = step(seam, "extracted"); !st) return st;
  return replace_bundle(fresh, bundle, work.value() / kAsideName, seam);
}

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
  cmd.args = {"-c", relaunch_script(pid), exe.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.in = cmd.out = cmd.err = process::Stdio::Null;
  return process::spawn(cmd);
}

}  // namespace qv::updater

namespace qv::update_flow {

namespace fs = std::filesystem;

void Staging::finish() const { remove_tree(dir); }

std::optional<Staging> prepare_staging(const std::optional<fs::path>& bundle,
                                       const std::function<void(std::string_view)>& log) {
  namespace text = qv::texts::update_flow;
  if (!bundle) return std::nullopt;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  if (updater::same_device(tmp, *bundle)) return std::nullopt;
  const fs::path parent = bundle->parent_path();
  if (parent.empty()) return std::nullopt;
  const fs::path dir = parent / kStagingDirName;
  if (auto st = updater::ensure_work_dir(dir, ::geteuid()); !st) {
    log(fmt::format(fmt::runtime(text::kLogStagingFailed), policy::utf8_lossy(dir.string()), st.error()));
    return std::nullopt;
  }
  log(fmt::format(fmt::runtime(text::kLogStaging), policy::utf8_lossy(dir.string())));
  return Staging{dir};
}

}  // namespace qv::update_flow
