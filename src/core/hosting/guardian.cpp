#include "core/hosting/guardian.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::guardian {
namespace {

std::string g_tag;

std::string read_small(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > (1u << 20)) break;  // an environment larger than this is not ours to read
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

// Live processes (not zombies) carrying the tag, this process excluded.
std::vector<pid_t> tagged(const std::string& tag) {
  std::vector<pid_t> out;
  const std::string want = std::string(kTagVariable) + "=" + tag;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == ::getpid()) continue;
    const std::string env = read_small("/proc/" + std::string(e->d_name) + "/environ");
    std::string_view rest(env);
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      if (rest.substr(0, nul) == want) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  ::closedir(d);
  return out;
}

std::string fresh_tag() {
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%08x%08x", static_cast<int>(::getpid()), rd(), rd());
  return buf;
}

[[noreturn]] void guard(int watch_fd, const std::string& tag) {
  // Ctrl+C in a terminal and a polite signal to the shell's group are the shell's business.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  ::prctl(PR_SET_NAME, "quorvel-guard", 0, 0, 0);
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd >= 0 && fd != null_fd) ::dup2(null_fd, fd);
  }
  // Nothing else of the shell is kept open here.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != watch_fd) ::close(fd);
  }
  char c;
  for (;;) {
    const ssize_t n = ::read(watch_fd, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // The shell is gone. Its gateway saw the end of its input too; give it the quit's grace.
  end_tagged(tag, std::chrono::seconds(15));
  ::_exit(0);
}

}  // namespace

void start() {
  if (!g_tag.empty()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string tag = fresh_tag();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::close(fds[1]);
    guard(fds[0], tag);
  }
  ::close(fds[0]);
  // fds[1] stays open (close-on-exec, so no child holds it) until this process ends.
  g_tag = tag;
}

const std::string& tag() { return g_tag; }

std::string tag_of(pid_t pid) {
  const std::string env = read_small("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = std::string(kTagVariable) + "=";
  std::string_view rest(env);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const auto entry = rest.substr(0, nul);
    if (entry.substr(0, key.size()) == key) return std::string(entry.substr(key.size()));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return {};
}

int end_tagged(const std::string& tag, std::chrono::milliseconds grace) {
  if (tag.empty()) return 0;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + grace;
  while (!tagged(tag).empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int killed = 0;
  // A dying process may still start another: look again a few times.
  for (int round = 0; round < 20; ++round) {
    const auto left = tagged(tag);
    if (left.empty()) break;
    for (pid_t p : left) {
      if (::kill(p, SIGKILL) == 0) ++killed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return killed;
}

}  // namespace qv::guardian
