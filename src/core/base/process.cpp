#include "core/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

extern char** environ;

namespace qv::process {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Owns descriptors until spawn hands them over, so every early return closes them.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_fd(fd); }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Moves a descriptor to 3 or above (keeping close-on-exec), so the dup2 onto 0..2 in the child
// can never overwrite another of the descriptors it still needs.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct PipePair {
  Fd read, write;
};

int make_pipe(PipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  p.read.fd = above_stdio(p.read.fd);
  p.write.fd = above_stdio(p.write.fd);
  if (p.read.fd < 0 || p.write.fd < 0) return errno;
  return 0;
}

std::string env_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The inherited environment with the command's pairs added or replaced.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string name = env_name(entry);
    bool replaced = false;
    for (const auto& [k, v] : cmd.env_set) {
      if (k == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env_set) {
    bool dup = false;  // the last pair for a name wins
    for (auto& existing : out) {
      if (env_name(existing) == k) {
        existing = k + "=" + v;
        dup = true;
      }
    }
    if (!dup) out.push_back(k + "=" + v);
  }
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& envv, std::string_view name) {
  for (const auto& e : envv) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Finds a bare program name in the child's PATH (not ours: the child may be given a different one).
// Returns the path to run, or an errno. Relative paths are left relative: the exec happens after the
// child changed into its working directory, so they are checked against that directory.
std::variant<std::string, int> locate(const std::string& program, const std::vector<std::string>& envv,
                                      const std::optional<std::filesystem::path>& cwd) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) return program;
  const std::string search = env_value(envv, "PATH").value_or("/bin:/usr/bin");
  int err = ENOENT;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    // An empty entry means the working directory.
    const std::string dir = end > start ? search.substr(start, end - start) : std::string(".");
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    const std::filesystem::path probe = candidate.is_relative() && cwd ? *cwd / candidate : candidate;
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(probe.c_str(), X_OK) == 0) return candidate.string();
      err = EACCES;
    }
    start = end + 1;
  }
  return err;
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{os_error_text(ec.value())};
  return p;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), group_(o.group_), status_(o.status_) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
  o.status_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    group_ = o.group_;
    status_ = o.status_;
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
    o.status_.reset();
  }
  return *this;
}

Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

int Child::take_stdout() {
  int fd = out_;
  out_ = -1;
  return fd;
}

int Child::take_stderr() {
  int fd = err_;
  err_ = -1;
  return fd;
}

namespace {
ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}
}  // namespace

// A group leader that has exited still holds its pid as a zombie, so its process group id cannot
// be reused yet: that is the moment to end whatever it started and left behind, then reap it.
void Child::end_group_remnants() {
  if (group_) ::kill(-pid_, SIGKILL);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0) return Err{os_error_text(ECHILD)};
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return Err{os_error_text(errno)};
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    end_group_remnants();
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = decode(st);
      return std::optional<ExitStatus>(status_);
    }
    if (r < 0 && errno == EINTR) continue;
    return Err{os_error_text(errno)};
  }
}

std::optional<ExitStatus> Child::wait() {
  if (status_ || pid_ <= 0) return status_;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    end_group_remnants();
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = decode(st);
      return status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

void Child::kill() {
  // After the reap the pid may belong to someone else: never signal it then.
  if (pid_ <= 0 || status_) return;
  if (group_) {
    if (::kill(-pid_, SIGKILL) == 0) return;
  }
  ::kill(pid_, SIGKILL);
}

std::optional<ExitStatus> Child::wait_or_kill(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = try_wait();
    if (st.ok() && st.value()) return st.value();
    if (!st.ok() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill();
  wait();
  return std::nullopt;
}

bool wait_end(pid_t pid, int wake_fd, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  Fd pidfd;
#ifdef SYS_pidfd_open
  pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{pidfd.fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const auto turn = pidfd.fd >= 0 ? left : std::min(left, step);
    const int n = ::poll(fds, 2, static_cast<int>(turn.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP))) return true;
    if (n > 0 && fds[1].revents) return false;
    if (pidfd.fd < 0) {
      siginfo_t info{};
      // WNOWAIT: whoever owns the child still reaps it and reads its status.
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD)) return true;
    }
  }
}

Result<Child> spawn(const Command& cmd) {
  std::vector<std::string> envv = child_environment(cmd);
  auto located = locate(cmd.program, envv, cmd.cwd);
  if (const int* e = std::get_if<int>(&located)) return Err{os_error_text(*e)};
  const std::string& path = std::get<std::string>(located);

  PipePair pin, pout, perr;
  Fd null_fd;
  const bool any_null = cmd.in == Stdio::Null || cmd.out == Stdio::Null || cmd.err == Stdio::Null;
  if (any_null) {
    null_fd.fd = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.fd < 0) return Err{os_error_text(errno)};
  }
  if (cmd.in == Stdio::Pipe)
    if (int e = make_pipe(pin)) return Err{os_error_text(e)};
  if (cmd.out == Stdio::Pipe)
    if (int e = make_pipe(pout)) return Err{os_error_text(e)};
  if (cmd.err == Stdio::Pipe)
    if (int e = make_pipe(perr)) return Err{os_error_text(e)};

  SpawnAttrs sa;
  auto wire = [&](Stdio mode, int pipe_child_end, int target) {
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&sa.actions, pipe_child_end, target);
    if (mode == Stdio::Null) posix_spawn_file_actions_adddup2(&sa.actions, null_fd.fd, target);
  };
  wire(cmd.in, pin.read.fd, 0);
  wire(cmd.out, pout.write.fd, 1);
  wire(cmd.err, perr.write.fd, 2);
  // Ours are all close-on-exec already; this also keeps out any descriptor a library or our own
  // parent left inheritable, so the child gets exactly 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, cmd.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  // The child starts with nothing blocked and default dispositions, whatever our threads set up
  // for their own signal handling (an ignored SIGPIPE would otherwise be inherited).
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envv.size() + 1);
  for (auto& e : envv) envp.push_back(e.data());
  envp.push_back(nullptr);

  // glibc's posix_spawn reports a failed exec (and a failed chdir) as its return value.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return Err{os_error_text(rc)};

  Child c;
  c.pid_ = pid;
  c.group_ = cmd.own_process_group;
  c.in_ = pin.write.release();
  c.out_ = pout.read.release();
  c.err_ = perr.read.release();
  return c;
}

}  // namespace qv::process
