// The loopback HTTP/1.0 client against real loopback servers.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hosting/http.h"
#include "core/hosting/readiness.h"
#include "core/base/texts.h"
#include "support/fake_gateways/harness.h"

using namespace std::chrono_literals;
namespace gw = qv::gateway;
using qvtest::LoopbackServer;

namespace {

using clock_type = std::chrono::steady_clock;

// A port nobody listens on: bound once, then closed.
std::uint16_t closed_port() {
  // Binding to port 0 on loopback (sin_port stays zero from the value-initialisation) lets the
  // kernel pick a free port; getsockname reads that port back, and closing the socket leaves it
  // with no listener, so a connect to it is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is in network byte order, so ntohs turns it into the number the client takes.
  return ntohs(a.sin_port);
}

}  // namespace

TEST(HttpGet, SendsExactlyTheRequestBytes) {
  LoopbackServer server(LoopbackServer::reply("HTTP/1.0 200 OK\r\n\r\n"));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    std::string path;
    std::optional<std::string> token, client;
    std::string bytes;
  } cases[] = {
      {"/", std::nullopt, std::nullopt, "GET / HTTP/1.0\r\n" + host + "\r\n"},
      {"/api/overview", "t0k", std::nullopt,
       "GET /api/overview HTTP/1.0\r\n" + host + "Authorization: Bearer t0k\r\n\r\n"},
      {"/api/overview", "t0k", "desktop",
       "GET /api/overview HTTP/1.0\r\n" + host + "Authorization: Bearer t0k\r\nX-QV-Client: desktop\r\n\r\n"},
      {"/api/lock/status", std::nullopt, "desktop",
       "GET /api/lock/status HTTP/1.0\r\n" + host + "X-QV-Client: desktop\r\n\r\n"},
  };
  // Header order is fixed: Host, then Authorization, then X-QV-Client, and a header whose value is
  // nullopt is left out entirely.
  for (const auto& k : cases) {
    auto r = gw::http_get_as(server.port(), k.path, k.token, k.client);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().status, 200);
  }
  // The server records each request in arrival order, so the i-th recorded request is compared
  // with the i-th case.
  const auto got = server.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].bytes);
}

TEST(HttpGet, ReadsTheAnswerToTheEndAsIs) {
  struct Case {
    std::string reply;
    std::optional<qv::policy::HttpResponse> want;  // nullopt: "响应格式不对"
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", qv::policy::HttpResponse{200, "hello"}},
      {"HTTP/1.1 200 OK\r\n\r\n", qv::policy::HttpResponse{200, ""}},
      // No framing is undone: chunk-size lines stay in the body.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       qv::policy::HttpResponse{200, "5\r\nhello\r\n0\r\n\r\n"}},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n{\"error\":1}", qv::policy::HttpResponse{401, "{\"error\":1}"}},
      {"HTTP/1.0 abc OK\r\n\r\n", std::nullopt},
      {"HTTP/1.0 200 OK\r\n", std::nullopt},
      {"", std::nullopt},
  };
  // Each case needs its own server, because a server built with reply answers every request with
  // the same bytes.
  for (const auto& k : cases) {
    LoopbackServer server(LoopbackServer::reply(k.reply));
    auto r = gw::http_get_as(server.port(), "/");
    if (k.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value(), *k.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "响应格式不对");
    }
  }
}

TEST(HttpGet, LargeBodyArrivesWhole) {
  // 3 << 20 is 3 MiB, far more than one receive returns, so the body has to be gathered over many
  // reads.
  const std::string body(3 << 20, 'b');
  LoopbackServer server(LoopbackServer::reply("HTTP/1.0 200 OK\r\n\r\n" + body));
  auto r = gw::http_get_as(server.port(), "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().body.size(), body.size());
}

TEST(HttpGet, ClosedPortFailsAtOnce) {
  const auto t0 = clock_type::now();
  auto r = gw::http_get_as(closed_port(), "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection refused");
  // A refusal must come well before the 800 ms connect limit, showing the client does not wait out
  // the timeout.
  EXPECT_LT(clock_type::now() - t0, 800ms);
}

// A listener whose accept queue is full drops new connection attempts, so connect hangs: the
// client gives up at its 800 ms limit.
TEST(HttpGet, ConnectGivesUpAfterItsLimit) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 keeps the accept queue as small as the kernel allows, and nothing ever calls
  // accept on lfd.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking connects return at once, so the test can fill the queue without each filler
    // hanging like the measured call.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the fillers' handshakes time to land in the queue before the measured connect starts.
  std::this_thread::sleep_for(50ms);

  const auto t0 = clock_type::now();
  auto r = gw::http_get_as(ntohs(a.sin_port), "/");
  const auto took = clock_type::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection timed out");
  // The window from 750 to 1500 ms brackets the 800 ms limit and allows for scheduling jitter.
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 1500ms);
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(HttpGet, ServerThatNeverAnswersCostsTheReadLimit) {
  std::atomic<bool> release{false};
  LoopbackServer server([&](int, const std::string&) {
    // The handler holds the connection open without answering until release is set, or for at most
    // 10 s.
    qvtest::wait_for([&] { return release.load(); }, 10s);
  });
  const auto t0 = clock_type::now();
  auto r = gw::http_get_as(server.port(), "/");
  const auto took = clock_type::now() - t0;
  // Set only after the timing, so the handler thread returns and the server can be torn down
  // without waiting out its 10 s.
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Resource temporarily unavailable");
  // The window of 2900 to 4500 ms brackets the client's read limit; the expected text is the
  // system's text for EAGAIN.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
}

// A "/" that sends its status line and then a byte now and then never stalls a single read for
// long, so only an overall limit ends the request.
TEST(HttpGet, ATricklingAnswerEndsAtTheRequestLimit) {
  std::atomic<bool> release{false};
  LoopbackServer server([&](int fd, const std::string&) {
    LoopbackServer::send_all(fd, "HTTP/1.0 200 OK\r\n");
    while (!release && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(500ms);
  });
  const auto t0 = clock_type::now();
  auto r = gw::http_get_as(server.port(), "/");
  const auto took = clock_type::now() - t0;
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qv::texts::gateway::kAnswerTooSlow);
  EXPECT_GE(took, gw::kRequestLimit);
  EXPECT_LT(took, gw::kRequestLimit + 1s);
}

// Answers are taken up to kMaxAnswerBytes; a longer one (here 24 MiB, think 2 GB) is an error
// once the cap is passed, without holding more than that.
TEST(HttpGet, AnAnswerOverTheCapIsAnError) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  {
    // Status line plus body add up to exactly kMaxAnswerBytes, the largest answer still accepted.
    LoopbackServer server(LoopbackServer::reply(head + std::string(gw::kMaxAnswerBytes - head.size(), 'b')));
    auto r = gw::http_get_as(server.port(), "/");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().body.size(), gw::kMaxAnswerBytes - head.size());
  }
  LoopbackServer server([&](int fd, const std::string&) {
    const std::string block(1 << 20, 'b');
    LoopbackServer::send_all(fd, head);
    // 24 blocks of 1 MiB go well past the cap, so the client must stop and report instead of
    // buffering it all.
    for (int i = 0; i < 24; ++i) LoopbackServer::send_all(fd, block);
  });
  auto r = gw::http_get_as(server.port(), "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format(fmt::runtime(qv::texts::gateway::kAnswerTooLarge), gw::kMaxAnswerBytes));
}

// Whatever a token file or a caller holds, nothing but one clean header value is ever sent.
TEST(HttpGet, ATokenOrClientThatIsNoCleanHeaderValueIsNeverSent) {
  LoopbackServer server(LoopbackServer::reply("HTTP/1.0 200 OK\r\n\r\n"));
  const std::string refused = fmt::format(fmt::runtime(qv::texts::gateway::kTokenRefused), qv::policy::kMaxTokenBytes);
  // Each token breaks a header value in a different way: CR LF injection, a space, empty, a tab,
  // non-ASCII bytes, or 513 bytes of length.
  for (const std::string& token : {std::string("line\r\nX-Injected: 1"), std::string("two words"), std::string(),
                                   std::string("tab\there"), std::string("caf\xc3\xa9"), std::string(513, 'k')}) {
    auto r = gw::http_get_as(server.port(), "/api/overview", token);
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error(), refused);
  }
  auto r = gw::http_get_as(server.port(), "/api/overview", std::nullopt, std::string("desk\r\ntop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qv::texts::gateway::kClientRefused);
  // Refused values are caught before connecting, so the server never received a single request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(LockEnabled, OnlyATrueEnabledWithStatus200) {
  struct Case {
    std::string reply;
    bool want;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n{\"enabled\":true}", true},
      {"HTTP/1.0 200 OK\r\n\r\n{\"enabled\":false}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"enabled\":\"true\"}", false},
      {"HTTP/1.0 500 Oops\r\n\r\n{\"enabled\":true}", false},
  };
  for (const auto& k : cases) {
    LoopbackServer server(LoopbackServer::reply(k.reply));
    EXPECT_EQ(gw::lock_enabled(server.port()), k.want) << k.reply;
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind with position 0 can only match at the start, so this checks that the request begins
    // with that line.
    EXPECT_EQ(server.requests()[0].rfind("GET /api/lock/status HTTP/1.0\r\n", 0), 0u);
  }
  // An unreachable gateway reads as "not enabled" rather than an error.
  EXPECT_FALSE(gw::lock_enabled(closed_port()));
}
