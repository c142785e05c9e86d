/*
 * Starts and watches the gateway child process. It finds the node runtime and script, either in a
 * bundle next to the executable or under a dev root named by the environment, then builds the
 * command and spawns it with piped output. Two detached pump threads, one for stdout and one for
 * stderr, append whole UTF-8 lines to gateway.log and keep the newest lines in a shared tail.
 * wait_ready polls until console.json names this child's pid and a loopback HTTP GET to its port
 * returns 200, then reads the token; an upgrade marker file stretches the deadline. shutdown and
 * stop_stray end this gateway, or one left over from an earlier run, through the guardian tag.
 */
#include "core/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <signal.h>

#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "core/guardian.h"
#include "core/images.h"
#include "core/texts.h"

namespace qv::gateway {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string env_or_empty(const EnvLookup& env, std::string_view name) { return env(name).value_or(""); }

// Paths in user-facing texts: text is UTF-8 throughout, whatever bytes the path holds.
std::string shown(const fs::path& p) { return policy::utf8_lossy(p.native()); }

// The error_code overload turns an unreadable path into "absent" instead of throwing.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Reads a whole file; the error is the OS text.
Result<std::string> read_file(const fs::path& p) {
  // O_CLOEXEC keeps this descriptor out of any child spawned while the read is in progress.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{process::os_error_text(errno)};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved before close(), because close() may overwrite it.
      int e = errno;
      ::close(fd);
      return Err{process::os_error_text(e)};
    }
  }
  ::close(fd);
  return out;
}

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    // Most gateway output is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Each 0x80 bit in the mask is the top bit of one of the eight bytes, so any non-ASCII byte
      // stops the fast path; memcpy avoids an unaligned load.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead byte fixes the length and the allowed range of the second byte. Lo and hi reject
    // overlong forms after E0/F0, surrogates after ED and values above U+10FFFF after F4. C0, C1,
    // F5 and above, and stray continuation bytes all fail at the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the range is invalid; checking this first keeps the reads
    // below inside [s, s + n).
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Retries short writes and EINTR; any other error silently drops the rest of the data.
void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // best effort
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Takes the complete lines in [p, p + len) (the last byte is a "\n"): appends them to the log in
// one write and keeps the last ones in the tail. Stops at the first line that is not UTF-8 and
// returns false then. Working on a read's worth of lines at once keeps the pump close to a plain
// copy, and keeps whole lines together in the file that the other stream's pump appends to.
bool take_lines(const char* p, std::size_t len, int log, const Tail& tail, std::string& out) {
  // good ends up as the length of the valid prefix, which is either 0 or ends just after a "\n".
  std::size_t good = len;
  if (!valid_utf8(p, len)) {
    // A "\n" never sits inside a multi-byte sequence, so line by line finds the culprit.
    good = 0;
    while (good < len) {
      // Never null: the range ends with "\n", so every search finds one.
      const auto* nl = static_cast<const char*>(std::memchr(p + good, '\n', len - good));
      const std::size_t end = static_cast<std::size_t>(nl - p);
      // The bad line and everything after it are neither logged nor kept in the tail.
      if (!valid_utf8(p + good, end - good)) break;
      good = end + 1;
    }
  }

  // log is -1 when the pump could not open the file; the lines still reach the tail.
  if (log >= 0 && good) {
    // Copy out only when a "\r\n" needs its "\r" dropped; memchr is far quicker than memmem here.
    std::size_t from = 0, scan = 0;
    bool copied = false;
    // Example: "a\r\nb\n" finds "\r" at 1 followed by "\n", so out gets "a" and from moves to the
    // "\n"; the final append gives "a\nb\n". A "\r" that is not followed by "\n" stays as it is.
    while (const void* cr = scan < good ? std::memchr(p + scan, '\r', good - scan) : nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
      scan = at + 1;
      if (scan >= good || p[scan] != '\n') continue;
      // out is reused from call to call, so its buffer is kept; it is cleared only once a copy is
      // actually needed.
      if (!copied) out.clear();
      copied = true;
      out.append(p + from, at - from);
      from = scan;  // keep the "\n"
    }
    if (!copied) {
      write_all(log, p, good);
    } else {
      out.append(p + from, good - from);
      write_all(log, out.data(), out.size());
    }
  }

  // Only the last lines of the batch can end up in the tail.
  std::string_view last[OutputTail::kMaxLines];
  std::size_t count = 0;
  // Walks back from good, one line per step, stripping a trailing "\r". Example: "x\ny\n" yields
  // "y" (begin 2), then "x" (begin 0), so count is 2. The views point into p, so they are copied
  // into the tail before p changes.
  std::size_t end = good;
  while (end > 0 && count < OutputTail::kMaxLines) {
    const std::size_t nl = end - 1;
    // memrchr with length 0 is skipped; with no earlier "\n", the line starts at 0.
    const void* prev = nl ? ::memrchr(p, '\n', nl) : nullptr;
    const std::size_t begin = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - p) + 1 : 0;
    std::size_t stop = nl;
    if (stop > begin && p[stop - 1] == '\r') --stop;
    last[count++] = std::string_view(p + begin, stop - begin);
    end = begin;
  }
  if (count) {
    // Both pumps and tail_text share the deque. Walking last backwards restores the original
    // order, and the oldest lines are dropped to stay at kMaxLines.
    std::lock_guard g(tail->mu);
    for (std::size_t i = count; i-- > 0;) {
      if (tail->lines.size() >= OutputTail::kMaxLines) tail->lines.pop_front();
      tail->lines.emplace_back(last[i]);
    }
  }
  // false tells pump to stop reading this stream.
  return good == len;
}

void start_pump(int fd, const fs::path& log_path, const Tail& tail) {
  try {
    // The thread holds its own copies of fd, the path and the shared Tail handle, so it outlives
    // spawn's locals. Because it is detached, it ends by itself when its stream ends.
    std::thread([fd, log_path, tail] { pump(fd, log_path, tail); }).detach();
  } catch (const std::system_error&) {
    // Running without a pump would let the gateway block on a full pipe: not recoverable.
    std::fputs("failed to spawn thread\n", stderr);
    std::terminate();
  }
}

// Returns 0 or an errno value. A connect interrupted by EINTR carries on in the background, so it
// is waited for the same way as EINPROGRESS.
int connect_with_limit(int fd, const sockaddr_in& addr, std::chrono::milliseconds limit) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR never stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // A writable socket only means the attempt has finished; SO_ERROR gives its result, for
    // example ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
    return soerr;
  }
}

}  // namespace

// ---- launch plan ----

Result<Runtime> resolve_runtime(const LayoutInputs& in, const EnvLookup& env) {
  Runtime rt;
  rt.version = in.version;
  rt.data_dir = in.data_dir;

  // Dev mode: node comes from QV_NODE (or the plain name "node") and the script from the dev root,
  // with no existence checks.
  if (auto root = env("QV_DEV_ROOT")) {
    rt.node = env("QV_NODE").value_or("node");
    rt.script = fs::path(*root) / "apps/gateway/bin/qv.ts";
    return rt;
  }

  if (!in.exe) return Err{in.exe_error};
  const fs::path& exe = *in.exe;
  const fs::path exe_dir = exe.parent_path();

  // Candidates in order: the given resource dir, then Resources in the executable directory's
  // parent, then resources inside the executable directory. The first one holding a "quorvel"
  // entry wins.
  std::vector<fs::path> candidates;
  if (in.resource_dir) candidates.push_back(*in.resource_dir);
  // The parent of a root directory is itself, so that candidate is skipped there.
  if (!exe_dir.empty() && exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir)
    candidates.push_back(exe_dir.parent_path() / "Resources");
  if (!exe_dir.empty()) candidates.push_back(exe_dir / "resources");

  const fs::path* resources = nullptr;
  for (const auto& c : candidates) {
    if (exists_quietly(c / "quorvel")) {
      resources = &c;
      break;
    }
  }
  if (!resources) return Err{fmt::format(fmt::runtime(texts::gateway::kNoResources), shown(exe))};

  rt.script = *resources / "quorvel/apps/gateway/bin/qv.ts";
  // node must sit next to the executable, so an executable path with no directory fails even when
  // a resource dir found the script.
  if (exe_dir.empty()) return Err{texts::gateway::kNoAppDir};
  rt.node = exe_dir / "node";

  if (!exists_quietly(rt.script)) return Err{fmt::format(fmt::runtime(texts::gateway::kBundleIncomplete), texts::gateway::kPartScript, shown(rt.script))};
  if (!exists_quietly(rt.node)) return Err{fmt::format(fmt::runtime(texts::gateway::kBundleIncomplete), texts::gateway::kPartNode, shown(rt.node))};
  return rt;
}

process::Command command_for(const Runtime& rt, const EnvLookup& env) {
  process::Command c;
  c.program = rt.node.string();
  const fs::path stage = rt.data_dir / "runtime" / "sandbox";
  c.args = policy::gateway_args(rt.script.native(), rt.data_dir.native(), stage.native());
  // PATH is rebuilt by path_with_docker from the caller's PATH and HOME; an unset variable counts
  // as empty.
  c.env_set.emplace_back("PATH", policy::path_with_docker(env_or_empty(env, "PATH"), env_or_empty(env, "HOME")));
  c.env_set.emplace_back("QUORVEL_APP_VERSION", rt.version);
  // Marks everything this gateway starts, so that nothing of it outlives the shell.
  if (!guardian::tag().empty()) c.env_set.emplace_back(guardian::kTagVariable, guardian::tag());
  for (auto& kv : images::sandbox_env(env)) c.env_set.push_back(std::move(kv));
  c.cwd = rt.data_dir;
  c.in = c.out = c.err = process::Stdio::Pipe;
  c.own_process_group = true;
  return c;
}

// ---- child and output ----

Result<process::Child> spawn(const Runtime& rt, const Tail& tail, const EnvLookup& env) {
  std::error_code ec;
  // The data and logs directories are created before anything else, and their errors are reported
  // with the OS text.
  fs::create_directories(rt.data_dir, ec);
  if (ec) return Err{fmt::format(fmt::runtime(texts::gateway::kDataDirFailed), process::os_error_text(ec.value()))};
  const fs::path logs = rt.data_dir / "logs";
  fs::create_directories(logs, ec);
  if (ec) return Err{fmt::format(fmt::runtime(texts::gateway::kLogsDirFailed), process::os_error_text(ec.value()))};

  const fs::path log_path = logs / "gateway.log";
  {
    struct stat st {};
    // Rotation happens only at spawn time. A log over 5 MiB (5,242,880 bytes) is renamed to
    // gateway.log.1, replacing any older one, so during a single run the log can still grow past
    // that size.
    if (::stat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 5'242'880) {
      fs::rename(log_path, logs / "gateway.log.1", ec);  // a failed move is ignored
    }
  }

  auto child = process::spawn(command_for(rt, env));
  if (!child) return Err{fmt::format(fmt::runtime(texts::gateway::kSpawnFailed), shown(rt.node), child.error())};

  {
    // Clearing before the pumps start means an early-exit message shows only this run's lines.
    std::lock_guard g(tail->mu);
    tail->lines.clear();
  }
  // Both pumps append to the same file, which is why take_lines writes whole lines in a single
  // write.
  start_pump(child.value().take_stdout(), log_path, tail);
  start_pump(child.value().take_stderr(), log_path, tail);
  return std::move(child).value();
}

void pump(int fd, const fs::path& log_path, const Tail& tail) {
  // O_APPEND keeps the two pumps' writes from overwriting each other; if open fails, log is -1 and
  // only the tail is fed.
  int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);

  std::string pending;  // the start of a line whose "\n" has not arrived yet
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of stream (or a read error): a last line without "\n" still counts.
      if (n == 0 && !pending.empty()) {
        pending.push_back('\n');
        take_lines(pending.data(), pending.size(), log, tail, out);
      }
      break;
    }
    const std::size_t old = pending.size();
    const char* data = chunk;
    std::size_t size = static_cast<std::size_t>(n);
    // With nothing pending, lines are taken straight from chunk; only the unfinished end is copied
    // into pending.
    if (old) {
      pending.append(chunk, size);
      data = pending.data();
      size = pending.size();
    }
    // Only the new bytes can hold a "\n": the pending ones were searched before.
    const void* nl = ::memrchr(data + old, '\n', size - old);
    if (!nl) {
      if (!old) pending.assign(chunk, size);
      continue;
    }
    const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
    const bool go_on = take_lines(data, whole, log, tail, out);
    if (old) {
      pending.erase(0, whole);
    } else {
      pending.assign(data + whole, size - whole);
    }
    // After a line that is not UTF-8, the pump stops and closes its end of the stream.
    if (!go_on) break;
  }
  if (log >= 0) ::close(log);
  ::close(fd);
}

// Lines are joined with "\n" and no trailing newline, under the same lock the pumps use.
std::string tail_text(const Tail& tail) {
  std::lock_guard g(tail->mu);
  std::string out;
  for (std::size_t i = 0; i < tail->lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(tail->lines[i]);
  }
  return out;
}

// Closes stdin first, then waits up to grace before killing the child, then ends any leftovers
// carrying this shell's tag with no wait.
void shutdown(process::Child& child, std::chrono::milliseconds grace) {
  child.close_stdin();
  child.wait_or_kill(grace);
  end_leftovers();
}

void end_leftovers() { guardian::end_tagged(guardian::tag(), std::chrono::milliseconds(0)); }

std::optional<pid_t> stop_stray(const fs::path& data_dir) {
  auto text = read_file(data_dir / "console.json");
  if (!text) return std::nullopt;
  auto loc = policy::parse_console_json(text.value());
  // pid 0 is rejected because kill(0, …) would signal the caller's whole process group; values
  // beyond pid_t's range are rejected as well.
  if (!loc || loc->pid == 0 || loc->pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  const auto pid = static_cast<pid_t>(loc->pid);
  // Only a gateway (it carries a shell's tag) started for this very data directory.
  const std::string tag = guardian::tag_of(pid);
  if (tag.empty()) return std::nullopt;
  auto cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return std::nullopt;
  // /proc cmdline separates arguments with NUL bytes, so this matches "--data" followed by exactly
  // this directory as the next argument, not just a prefix of it.
  const std::string want = std::string("--data") + '\0' + data_dir.string() + '\0';
  if (cmdline.value().find(want) == std::string::npos) return std::nullopt;
  ::kill(pid, SIGTERM);
  // After SIGTERM, guardian::end_tagged gets this process's tag with a three-second limit.
  guardian::end_tagged(tag, std::chrono::seconds(3));
  return pid;
}

// ---- loopback HTTP ----

HttpResult http_get_as(std::uint16_t port, std::string_view path, const std::optional<std::string>& token,
                       const std::optional<std::string>& client) {
  // The socket is non-blocking only during connect (800 ms limit); after that it becomes blocking
  // with 3 s send and receive timeouts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{process::os_error_text(errno)};
  // Closes the socket on every return path.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (int e = connect_with_limit(fd, addr, 800ms)) return Err{process::os_error_text(e)};

  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string auth = token ? fmt::format("Authorization: Bearer {}\r\n", *token) : std::string();
  const std::string who = client ? fmt::format("X-QV-Client: {}\r\n", *client) : std::string();
  // HTTP/1.0 makes the server close the connection after replying, so reading until recv returns 0
  // collects the whole response; the empty line ends the headers.
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n{}{}\r\n", path, port, auth, who);

  const char* p = request.data();
  std::size_t left = request.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
    ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err{process::os_error_text(errno)};
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }

  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Err{process::os_error_text(errno)};
    }
  }

  auto split = policy::split_http_response(raw);
  if (!split) return Err{texts::gateway::kBadResponse};
  return *split;
}

// ---- readiness ----

Result<Ready> wait_ready(process::Child& child, const fs::path& data_dir, const Tail& tail,
                         std::chrono::milliseconds limit, const std::function<void()>& on_upgrade,
                         const std::function<bool()>& cancelled) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  // Polls every 120 ms in this order: cancellation, child exit, a console.json that names this
  // child, then the deadline. extended is at least 600 s.
  const std::chrono::milliseconds extended = std::max<std::chrono::milliseconds>(limit, 600s);
  bool upgrade_seen = false;
  clock::duration last_seen{};
  const fs::path console = data_dir / "console.json";
  const fs::path marker = data_dir / "backups" / ".upgrade-in-progress.json";

  for (;;) {
    if (cancelled && cancelled()) return Err{texts::gateway::kWaitCancelled};
    auto st = child.try_wait();
    // When the child has exited, the 150 ms pause lets the pumps add its last lines to the tail
    // before it is quoted.
    if (st.ok() && st.value()) {
      std::this_thread::sleep_for(150ms);  // let the pumps take the last lines
      const auto& s = *st.value();
      const std::string code = s.code ? std::to_string(*s.code) : std::string(texts::gateway::kSignal);
      return Err{fmt::format(fmt::runtime(texts::gateway::kExitedEarly), code, tail_text(tail))};
    }

    if (auto text = read_file(console)) {
      auto loc = policy::parse_console_json(text.value());
      // The pid has to match, so a console.json left by an earlier gateway never counts as ready.
      if (loc && child.pid() > 0 && loc->pid == static_cast<std::uint32_t>(child.pid())) {
        auto r = http_get_as(loc->port, "/");
        if (r && r.value().status == 200) {
          auto token = read_file(data_dir / "token");
          if (!token) return Err{fmt::format(fmt::runtime(texts::gateway::kNoToken), token.error())};
          const std::string_view t = trim(token.value());
          // The token goes into the console address and a header line as it is.
          if (!policy::usable_token(t)) {
            return Err{fmt::format(fmt::runtime(texts::gateway::kTokenUnusable), policy::kMaxTokenBytes)};
          }
          return Ready{loc->port, std::string(t)};
        }
      }
    }

    std::error_code ec;
    const auto elapsed = clock::now() - start;
    clock::duration deadline;
    // While the marker exists, the deadline is extended, measured from start, and on_upgrade fires
    // once. Once the marker is gone, the deadline is last_seen + limit: with a 30 s limit and the
    // marker last seen at 200 s, the wait gives up after 230 s.
    if (fs::is_regular_file(marker, ec)) {
      if (!upgrade_seen && on_upgrade) on_upgrade();
      upgrade_seen = true;
      last_seen = elapsed;
      deadline = extended;
    } else {
      deadline = upgrade_seen ? last_seen + limit : clock::duration(limit);
    }

    if (elapsed > deadline) {
      // On timeout the child is killed, and the elapsed time is reported in whole seconds, rounded
      // down.
      child.kill();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      return Err{fmt::format(fmt::runtime(texts::gateway::kNotReady), secs, tail_text(tail))};
    }
    std::this_thread::sleep_for(120ms);
  }
}

// Uses the same trimming and check as wait_ready; a missing or unusable token gives nullopt.
std::optional<std::string> reread_token(const fs::path& data_dir) {
  auto text = read_file(data_dir / "token");
  if (!text) return std::nullopt;
  auto t = trim(text.value());
  if (!policy::usable_token(t)) return std::nullopt;
  return std::string(t);
}

// Any connection failure, a status other than 200, or an unparsed body all count as not enabled.
bool lock_enabled(std::uint16_t port) {
  auto r = http_get_as(port, "/api/lock/status");
  return r && r.value().status == 200 && policy::lock_enabled_in(r.value().body);
}

}  // namespace qv::gateway
