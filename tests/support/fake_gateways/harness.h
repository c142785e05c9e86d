/*
 * Helpers shared by the gateway tests: a temporary directory, small file I/O, an environment
 * lookup from a map, a runtime description, polling with a deadline, reads of a gateway output
 * tail, /proc checks for child processes, and a TCP server on loopback. The server binds a port
 * the kernel picks and runs one thread that accepts one connection at a time. For each connection
 * it records the request head under a mutex, passes the socket to the Answer callback, then closes
 * it. Destruction sets a stop flag and shuts the listening socket so the blocked accept returns
 * and the thread can be joined.
 */
#pragma once
// Shared bits of the gateway tests: temporary directories, the fake gateways beside this file, an
// environment from a table, polling, and a one-connection-at-a-time loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/env.h"
#include "core/hosting/launch_plan.h"
#include "core/hosting/output.h"

namespace qvtest {

namespace fs = std::filesystem;

// QV_SOURCE_DIR must be defined by the build; the fake gateways are read from the source tree.
inline fs::path fake(const std::string& name) {
  return fs::path(QV_SOURCE_DIR) / "tests/support/fake_gateways" / name;
}

class TempDir {
 public:
  // mkdtemp replaces the six X's in place and creates the directory; without it nothing in a test
  // could run, so failure aborts the process.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-gw-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are restored on the top directory first, so a test that removed them can
    // still have its tree deleted; errors go to `ec`, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text) {
  // Parents are created first, so "a/b/c.txt" can be written under a fresh TempDir.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened yields an empty string.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Variables from a table; everything else unset. PATH defaults to ours so "/bin/sh" tools resolve.
inline qv::EnvLookup env_of(std::map<std::string, std::string> vars = {}) {
  // PATH is filled in only when the table leaves it out.
  if (!vars.count("PATH")) {
    const char* p = std::getenv("PATH");
    vars["PATH"] = p ? p : "/usr/bin:/bin";
  }
  // The map is captured by value, so the lookup outlives this call.
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline qv::gateway::Runtime runtime_for(const fs::path& node, const fs::path& data_dir) {
  // Only the node binary and the data directory vary; the script path never exists on disk.
  return qv::gateway::Runtime{node, "/nonexistent/apps/gateway/bin/qv.ts", data_dir, "9.8.7"};
}

// Polls every 10 ms, then checks once more after the deadline, so a condition that turns true at
// the limit still counts. Unlike pump_until, it runs no GLib context.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::vector<std::string> tail_lines(const qv::gateway::Tail& t) {
  // The lines are copied under the tail's own mutex, so callers can iterate while the gateway
  // keeps appending.
  std::lock_guard g(t->mu);
  return {t->lines.begin(), t->lines.end()};
}

inline bool tail_has(const qv::gateway::Tail& t, const std::string& line) {
  for (const auto& l : tail_lines(t))
    if (l == line) return true;
  return false;
}

// Dead, or a zombie its new parent has not reaped yet.
inline bool process_gone(pid_t pid) {
  // Signal 0 only tests whether the pid exists, and a zombie still exists.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The stat line is "pid (comm) state ..."; comm may hold ')' or spaces, so the last ')' is used.
  // In "123 (node) Z", close is 9 and the state 'Z' is at 11.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Live children of this test process (the gateways it started), from /proc.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    // close + 4 skips ") S " to reach the parent pid: "123 (node) S 456" gives "456".
    std::istringstream rest(stat.substr(close + 4));
    pid_t ppid = 0;
    // Only direct children match; processes a gateway starts itself are not listed.
    if (rest >> ppid && ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Loopback server: for each connection, reads the request head, records it, and hands the socket
// to `answer`. Stops when destroyed.
class LoopbackServer {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port asks the kernel for a free one, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last because run uses fd_ and the answer.
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    // The flag is set before shutdown, so run treats the failed accept as the end rather than
    // retrying.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }

  // A canned answer, written whole, then the connection is closed.
  static Answer reply(std::string bytes) {
    return [bytes](int fd, const std::string&) { send_all(fd, bytes); };
  }

  static void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; any error ends the
      // send quietly.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[4096];
      // Reads up to the blank line ending the head; a peer that closes early still has its partial
      // request recorded.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard g(mu_);
        requests_.push_back(req);
      }
      // The answer runs on the server thread, so a slow answer delays the next accept.
      answer_(c, req);
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor's thread writes it and the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace qvtest
