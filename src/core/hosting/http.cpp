#include "core/hosting/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/base/process.h"
#include "core/base/texts.h"

namespace qv::gateway {

using namespace std::chrono_literals;

namespace {

int connect_with_limit(int fd, const sockaddr_in& addr, std::chrono::milliseconds limit) {
  // On a non-blocking socket connect usually reports EINPROGRESS, though a loopback connection may
  // complete at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  // EINTR is treated like EINPROGRESS: the connection goes on in the background, so it is awaited
  // the same way.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Once the socket is writable, SO_ERROR says whether the connection succeeded (0) or why it
    // failed.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
    // The loop only repeats after an interrupted poll; the first real poll result ends it.
    return soerr;
  }
}

using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = 800ms;
constexpr std::chrono::milliseconds kIoLimit = 3s;  // one stalled read or write

// Waits until `fd` is ready for `events`: at most kIoLimit (EAGAIN, as a socket time-out would
// say), and never past `deadline` (ETIMEDOUT). 0 when ready.
int wait_io(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    // Rounding up turns, say, 0.4 ms left into a 1 ms poll instead of a zero timeout that would
    // spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const bool by_deadline = left <= kIoLimit;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>((by_deadline ? left : kIoLimit).count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    // For example, with 4.2 s left the poll waits 3 s and an empty result is EAGAIN. With 1.5 s
    // left it waits 1.5 s and an empty result is ETIMEDOUT. Only ETIMEDOUT becomes kAnswerTooSlow
    // in io_error.
    if (rc == 0) return by_deadline ? ETIMEDOUT : EAGAIN;
    return 0;
  }
}

Err io_error(int e) {
  if (e == ETIMEDOUT) return Err{texts::gateway::kAnswerTooSlow};
  return Err{process::os_error_text(e)};
}

}  // namespace

Answer http_get_until(std::uint16_t port, std::string_view path, const std::optional<std::string>& token,
                      const std::optional<std::string>& client, Clock::time_point deadline) {
  // Both go into a header line as they are: a line break or a space inside would add headers.
  if (token && !policy::usable_token(*token))
    return {Err{fmt::format(fmt::runtime(texts::gateway::kTokenRefused), policy::kMaxTokenBytes)}};
  // The client name gets the same rule, since it also goes into a header line.
  if (client && !policy::usable_token(*client)) return {Err{texts::gateway::kClientRefused}};

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {Err{process::os_error_text(errno)}};
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The smaller of 800 ms and the time left. If the deadline has already passed, the connect fails
  // with ETIMEDOUT unless it completes at once.
  const auto connect_limit = std::min<std::chrono::milliseconds>(
      kConnectLimit, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  if (int e = connect_with_limit(fd, addr, connect_limit)) return {Err{process::os_error_text(e)}};

  const std::string auth = token ? fmt::format("Authorization: Bearer {}\r\n", *token) : std::string();
  const std::string who = client ? fmt::format("X-QV-Client: {}\r\n", *client) : std::string();
  // HTTP/1.0 without keep-alive lets the gateway close after answering, which is what ends the
  // read loop. The empty line after the headers ends the request.
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n{}{}\r\n", path, port, auth, who);

  const char* p = request.data();
  std::size_t left = request.size();
  while (left > 0) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {Err{process::os_error_text(errno)}};
      if (int e = wait_io(fd, POLLOUT, deadline)) return {io_error(e)};
      continue;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }

  // Read until the gateway closes, but never more than the cap (one byte over tells it apart).
  std::string raw;
  char buf[16384];
  for (;;) {
    // With the 8 MiB cap, room shrinks to 1 once raw holds exactly 8 MiB, so a single further byte
    // trips the error below.
    const std::size_t room = kMaxAnswerBytes + 1 - raw.size();
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, room), MSG_DONTWAIT);
    if (n > 0) {
      raw.append(buf, static_cast<std::size_t>(n));
      if (raw.size() > kMaxAnswerBytes)
        return {Err{fmt::format(fmt::runtime(texts::gateway::kAnswerTooLarge), kMaxAnswerBytes)}, true};
    } else if (n == 0) {
      // The gateway closed the connection, so the answer is complete.
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Nothing there yet: wait, which is where the limits apply (data that keeps coming is
      // bounded by the cap).
      if (int e = wait_io(fd, POLLIN, deadline)) return {io_error(e)};
    } else if (errno != EINTR) {
      return {Err{process::os_error_text(errno)}};
    }
  }

  // Raw bytes with no blank line after the head, or without a numeric status, give kBadResponse.
  auto split = policy::split_http_response(raw);
  if (!split) return {Err{texts::gateway::kBadResponse}};
  return {*split};
}

HttpResult http_get_as(std::uint16_t port, std::string_view path, const std::optional<std::string>& token,
                       const std::optional<std::string>& client) {
  return http_get_until(port, path, token, client, Clock::now() + kRequestLimit).result;
}

}  // namespace qv::gateway
