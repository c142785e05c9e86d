// The application sink on the in-memory platform, and the resident loop against a loopback
// gateway and a real shell log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/resident.h"
#include "core/base/texts.h"
#include "support/fake_gateways/harness.h"
#include "support/fake_platform.h"

using namespace std::chrono_literals;
namespace tx = qv::texts::resident;
using qvtest::FakeApp;
using qvtest::LoopbackServer;
using qvtest::TempDir;

namespace {

class ResidentTest : public ::testing::Test {
 protected:
  std::shared_ptr<qv::AppSink> make_sink() {
    return qv::AppSink::create(*app, front, [this] { ++clicks; }, [this](std::string_view l) { log.write(l); });
  }
  std::string log_text() const { return qvtest::read_text(tmp / "logs" / "shell.log"); }
  std::size_t log_count(const std::string& s) const {
    const auto l = log_text();
    std::size_t n = 0;
    for (auto p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) ++n;
    return n;
  }

  TempDir tmp;
  qv::ShellLog log{tmp.path()};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<std::atomic<bool>> front = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> clicks{0};
};

// Answers 200 with a quiet overview to `good` and 401 to anything else.
class TokenGateway {
 public:
  TokenGateway()
      : server_([this](int fd, const std::string& req) {
          std::string good;
          {
            std::lock_guard g(mu_);
            good = good_;
          }
          const bool ok = req.find("Authorization: Bearer " + good + "\r\n") != std::string::npos;
          LoopbackServer::send_all(fd, ok ? "HTTP/1.0 200 OK\r\n\r\n{\"counts\":{},\"notify\":{}}"
                                          : "HTTP/1.0 401 Unauthorized\r\n\r\n");
        }) {}
  void accept(std::string token) {
    std::lock_guard g(mu_);
    good_ = std::move(token);
  }
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::string good_;
  LoopbackServer server_;
};

}  // namespace

TEST_F(ResidentTest, SinkOperations) {
  auto sink = make_sink();
  auto& desk = *app->desk;
  ASSERT_EQ(desk.setups().size(), 1u);
  EXPECT_EQ(desk.setups()[0].window_front, front);
  desk.setups()[0].click();
  EXPECT_EQ(clicks, 1);

  auto st = sink->set_badge(3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), tx::kNoMainWindow);
  app->add_window("main");
  EXPECT_TRUE(sink->set_badge(3));
  EXPECT_TRUE(sink->post({"t", "b", "qv-inbox"}));
  sink->clear("qv-inbox");
  EXPECT_TRUE(sink->set_awake(true));
  EXPECT_TRUE(sink->set_awake(true));
  EXPECT_EQ(desk.calls(), (std::vector<std::string>{"badge:3", "post:qv-inbox:b", "clear:qv-inbox", "take"}));

  // Outside a bundle no notifier is asked for (one line says why): posting fails with the fixed
  // text, clearing does nothing.
  qvtest::FakeDesktop& d2 = *app->desk;
  d2.bundled = false;
  const auto setups = d2.setups().size();
  auto bare = make_sink();
  EXPECT_EQ(d2.setups().size(), setups);
  EXPECT_EQ(log_count(qv::texts::desktop::kNotBundled), 1u);
  auto posted = bare->post({"t", "b", "qv-inbox"});
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), qv::texts::hub::kNoNotifier);
  d2.clear_calls();
  bare->clear("qv-inbox");
  EXPECT_TRUE(d2.calls().empty());
}

TEST_F(ResidentTest, ShutdownTwiceAndNoInhibitorAfterIt) {
  app->add_window("main");
  auto sink = make_sink();
  auto& desk = *app->desk;
  ASSERT_TRUE(sink->set_awake(true));
  desk.clear_calls();

  sink->shutdown();
  EXPECT_EQ(desk.calls(), (std::vector<std::string>{"release", "badge:0"}));
  EXPECT_EQ(log_count(tx::kAwakeOffQuit), 1u);
  sink->shutdown();  // logs nothing and only clears the badge again
  EXPECT_EQ(desk.calls(), (std::vector<std::string>{"release", "badge:0", "badge:0"}));
  EXPECT_EQ(log_count(tx::kAwakeOffQuit), 1u);

  EXPECT_TRUE(sink->set_awake(true));
  EXPECT_FALSE(desk.held());
  EXPECT_TRUE(sink->set_awake(false));
  // A poll that finishes after the shutdown leaves no count on the launcher.
  EXPECT_TRUE(sink->set_badge(3));
  EXPECT_EQ(desk.calls_of("badge").size(), 2u);

  // Once the application is going, the badge is out of reach like without a main window.
  sink->release_app();
  auto late = sink->set_badge(0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), tx::kNoMainWindow);
  EXPECT_EQ(desk.calls_of("badge").size(), 2u);

  // A release that fails is logged with its text, and the inhibitor counts as gone.
  auto other = make_sink();
  desk.release_error = qv::platform::CallError{"close", "EBADF", std::nullopt};
  ASSERT_TRUE(other->set_awake(true));
  other->shutdown();
  EXPECT_EQ(log_count(fmt::format(fmt::runtime(tx::kReleaseFailed), "close 返回 EBADF")), 1u);
  EXPECT_EQ(log_count(tx::kAwakeOffQuit), 2u);
  EXPECT_FALSE(desk.held());
}

TEST_F(ResidentTest, AlreadyQuittingMeansNoPollAndAnImmediateShutdown) {
  app->add_window("main");
  auto sink = make_sink();
  qv::WaitableFlag quitting{true};
  int asked = 0;
  qv::resident::Inputs in{[&]() -> std::optional<qv::hub::Target> {
                            ++asked;
                            return std::nullopt;
                          },
                          [] { return std::optional<std::string>(); }, log};
  qv::resident::run(sink, in, quitting);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(app->desk->calls(), (std::vector<std::string>{"badge:0"}));
}

TEST_F(ResidentTest, QuittingDuringTheWaitEndsItAtTheNextStep) {
  app->add_window("main");
  auto sink = make_sink();
  TokenGateway gw;
  gw.accept("token-aaaaaaaa");
  qv::WaitableFlag quitting;
  qv::resident::Inputs in{[&] { return std::optional<qv::hub::Target>(qv::hub::Target{gw.port(), "token-aaaaaaaa"}); },
                          [] { return std::optional<std::string>(); }, log};
  std::atomic<bool> done{false};
  std::thread th([&] {
    qv::resident::run(sink, in, quitting);
    done = true;
  });
  ASSERT_TRUE(qvtest::wait_for([&] { return gw.requests().size() == 1; }));
  std::this_thread::sleep_for(300ms);  // well inside the 5 s wait
  const auto t0 = std::chrono::steady_clock::now();
  quitting = true;
  // One 100 ms step at most; the bound here only tells "the step" from "the rest of the 5 s wait".
  const bool ended = qvtest::wait_for([&] { return done.load(); }, 2s);
  const auto waited = std::chrono::steady_clock::now() - t0;
  th.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(gw.requests().size(), 1u);
}

TEST_F(ResidentTest, APanickingTurnIsLoggedAndTheThreadLivesOn) {
  app->add_window("main");
  auto sink = make_sink();
  qv::WaitableFlag quitting;
  std::atomic<int> turns{0};
  qv::resident::Inputs in{[&]() -> std::optional<qv::hub::Target> {
                            if (++turns == 1) throw std::runtime_error("broken turn");
                            return std::nullopt;
                          },
                          [] { return std::optional<std::string>(); }, log};
  std::thread th([&] { qv::resident::run(sink, in, quitting); });
  EXPECT_TRUE(qvtest::wait_for([&] { return turns >= 2; }, 5s));
  quitting = true;
  th.join();
  const auto l = log_text();
  const auto panic = l.find("panic: broken turn\n");
  ASSERT_NE(panic, std::string::npos) << l;
  EXPECT_NE(l.find(tx::kTurnPanicked, panic), std::string::npos) << l;
  EXPECT_EQ(log_count(tx::kTurnPanicked), 1u);
}

TEST_F(ResidentTest, ARejectedTokenIsRereadOnTheSameTurnAndUsedNext) {
  app->add_window("main");
  auto sink = make_sink();
  TokenGateway gw;
  const std::string old_token = "old-token-1111111111", new_token = "new-token-2222222222";
  gw.accept(new_token);  // the file was rewritten: the gateway refuses the old one
  std::mutex mu;
  std::string stored = old_token;
  std::string on_disk = new_token;
  log.add_secret(old_token);
  qv::WaitableFlag quitting;
  qv::resident::Inputs in{[&] {
                            std::lock_guard g(mu);
                            return std::optional<qv::hub::Target>(qv::hub::Target{gw.port(), stored});
                          },
                          [&] {
                            std::lock_guard g(mu);
                            stored = on_disk;
                            return std::optional<std::string>(on_disk);
                          },
                          log};
  std::thread th([&] { qv::resident::run(sink, in, quitting); });
  ASSERT_TRUE(qvtest::wait_for([&] { return log_count(tx::kTokenReread) == 1; }, 5s)) << log_text();
  ASSERT_TRUE(qvtest::wait_for([&] { return gw.requests().size() >= 2; }, 10s));
  quitting = true;
  th.join();
  const auto reqs = gw.requests();
  EXPECT_NE(reqs[0].find("Bearer " + old_token), std::string::npos);
  EXPECT_NE(reqs[1].find("Bearer " + new_token), std::string::npos);
  EXPECT_EQ(log_count(tx::kTokenReread), 1u);
  EXPECT_EQ(log_count(qv::texts::hub::kPollRecovered), 1u);

  // The new token is masked from now on; neither token is in the log.
  log.write("probe " + new_token);
  const auto l = log_text();
  EXPECT_EQ(l.find(old_token), std::string::npos);
  EXPECT_EQ(l.find(new_token), std::string::npos);
  EXPECT_NE(l.find("probe ***"), std::string::npos);
}

// The console answers nothing for a token file that is missing or holds the stored token (its
// comparison is under its own lock, see the console tests): no line, the poll goes on as it was.
TEST_F(ResidentTest, AnUnchangedOrMissingTokenFileChangesNothing) {
  app->add_window("main");
  auto sink = make_sink();
  TokenGateway gw;  // accepts nothing
  gw.accept("nobody-has-this-token");
  qv::WaitableFlag quitting;
  std::atomic<int> rereads{0};
  qv::resident::Inputs in{[&] { return std::optional<qv::hub::Target>(qv::hub::Target{gw.port(), "same-token-333333"}); },
                          [&] {
                            ++rereads;
                            return std::optional<std::string>();
                          },
                          log};
  std::thread th([&] { qv::resident::run(sink, in, quitting); });
  EXPECT_TRUE(qvtest::wait_for([&] { return rereads == 1; }, 5s));
  quitting = true;
  th.join();
  EXPECT_EQ(log_count(tx::kTokenReread), 0u);
}
