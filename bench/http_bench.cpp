// Loopback request round trips: gateway::http_get_as against a bare connect-send-read-close on the
// same server, side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/hosting/http.h"

using clock_type = std::chrono::steady_clock;

namespace {

// Each timing is the mean over this many back-to-back requests. main takes five such means per
// client and reports their median, so one slow round does not decide the figure.
constexpr int kRequests = 1000;

// The server sends this fixed reply to every request. bare_get counts a request as good only when
// exactly kAnswer.size() bytes come back. HTTP/1.0 with Connection: close means the body ends when
// the server closes the socket.
const std::string kAnswer =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
    R"({"counts":{"running":0,"queued":0},"sandbox":{"isolated":false},"pendingApprovals":0,)"
    R"("schedule":{"enabled":0,"unread":0},"notify":{"approvals":[],"unread":[],"disabled":[]}})";

struct Server {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  // sin_port stays 0 from the value-initialised address, so the kernel picks a free loopback port.
  // getsockname then reads that port back into `port` for the clients.
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread serves one connection at a time. It reads until the blank line that ends the
    // headers, or until the peer closes or fails, then answers without looking at the request and
    // closes.
    thread = std::thread([this] {
      char buf[4096];
      while (!stop) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Once the destructor shuts the socket down, accept4 fails, and the loop comes back round
        // to test `stop`.
        if (c < 0) continue;
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        ::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // `stop` must be set before shutdown: the woken accept loop then sees it and leaves, so join can
  // return.
  ~Server() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

// Connect, send a bare GET, read to the end of the stream, close. A failed step or a short reply
// (for example 100 bytes instead of kAnswer.size()) gives false.
bool bare_get(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  static const char req[] = "GET / HTTP/1.0\r\n\r\n";
  ok = ok && ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1);
  char buf[4096];
  std::size_t got = 0;
  // Chunks are only counted, not kept. The loop ends when the server closes (recv returns 0) or on
  // an error.
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  return ok && got == kAnswer.size();
}

// Returns the mean microseconds per call, for example 1000 requests in 80 ms gives 80.0. One
// failed request aborts the run instead of recording a misleading figure.
template <class F>
double per_request_us(F&& one) {
  const auto t0 = clock_type::now();
  for (int i = 0; i < kRequests; ++i)
    if (!one()) std::abort();
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / kRequests;
}

}  // namespace

int main() {
  Server server;
  std::vector<double> bare, client;
  for (int round = 0; round < 5; ++round) {
    bare.push_back(per_request_us([&] { return bare_get(server.port); }));
    client.push_back(per_request_us([&] {
      // The server answers the same whatever arrives, so the path, the 64-character token and the
      // client name only shape the request the client builds.
      auto r = qv::gateway::http_get_as(server.port, "/api/overview", std::string(64, 'a'), std::string("desktop"));
      return r && r.value().status == 200;
    }));
  }
  std::sort(bare.begin(), bare.end());
  std::sort(client.begin(), client.end());
  // With five sorted samples, index 5 / 2 = 2 is the median.
  const double b = bare[bare.size() / 2], c = client[client.size() / 2];
  std::printf("%d requests per round, 5 rounds, median, loopback server answering %zu bytes\n", kRequests,
              kAnswer.size());
  std::printf("bare connect+send+read : %7.1f us/request\n", b);
  std::printf("gateway::http_get_as   : %7.1f us/request\n", c);
  std::printf("http_get_as / bare     : %.2fx\n", c / b);
}
