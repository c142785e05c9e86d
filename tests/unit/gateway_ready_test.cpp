// The readiness wait against fake gateways started through gw::spawn.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <atomic>
#include <regex>

#include "core/hosting/output.h"
#include "core/hosting/http.h"
#include "core/hosting/readiness.h"
#include "core/base/texts.h"
#include "support/fake_gateways/harness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gw = qv::gateway;
using qvtest::TempDir;

namespace {

using clock_type = std::chrono::steady_clock;

struct Started {
  gw::Tail tail = std::make_shared<gw::OutputTail>();
  qv::process::Child child;
};

Started start(const std::string& fake, const fs::path& data) {
  Started s;
  auto c = gw::spawn(qvtest::runtime_for(qvtest::fake(fake), data), s.tail, qvtest::env_of());
  if (!c) ADD_FAILURE() << c.error();
  if (c) s.child = std::move(c).value();
  return s;
}

}  // namespace

TEST(WaitReady, ReturnsPortAndTrimmedToken) {
  const std::string kUnusable = fmt::format(fmt::runtime(qv::texts::gateway::kTokenUnusable), qv::policy::kMaxTokenBytes);
  struct Case {
    std::optional<std::string> token_file;
    std::string want;  // token, or the whole error text
    bool ok;
  } cases[] = {
      {" \tabc123\n", "abc123", true},
      {std::string(512, 'k'), std::string(512, 'k'), true},
      {std::nullopt, "读不到令牌:No such file or directory", false},
      // What cannot go into the console address and a header line as it is: a readiness failure.
      {" \n", kUnusable, false},
      {"ab\xff\xfe-not-utf8", kUnusable, false},
      {"two words", kUnusable, false},
      {"line\r\nX-Injected: 1", kUnusable, false},
      {std::string(513, 'k'), kUnusable, false},
      {std::string(4093, ' ') + "abc", "abc", true},  // the file's cap is 4 KiB
      {std::string(4094, ' ') + "abc", "读不到令牌:文件超过 4096 字节", false},
  };
  for (const auto& k : cases) {
    TempDir t;
    if (k.token_file) qvtest::write_file(t / "token", *k.token_file);
    auto s = start("ready.py", t.path());
    int upgrades = 0;
    auto r = gw::wait_ready(s.child, t.path(), s.tail, 10s, [&] { ++upgrades; });
    if (k.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value().token, k.want);
      auto loc = qv::policy::parse_console_json(qvtest::read_text(t / "console.json"));
      ASSERT_TRUE(loc);
      EXPECT_EQ(r.value().port, loc->port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), k.want);
    }
    EXPECT_EQ(upgrades, 0);
    gw::shutdown(s.child, 2s, "");
    EXPECT_EQ(s.child.try_wait().value()->code, 0);
  }
}

TEST(ReReadToken, NothingForMissingBlankOrUnusable) {
  TempDir t;
  EXPECT_EQ(gw::reread_token(t.path()), std::nullopt);
  for (const char* bad : {" \r\n\t", "a b", "tok\xff"}) {
    qvtest::write_file(t / "token", bad);
    EXPECT_EQ(gw::reread_token(t.path()), std::nullopt) << bad;
  }
  // Neither a device nor a huge file is read.
  fs::remove(t / "token");
  fs::create_symlink("/dev/zero", t / "token");
  EXPECT_EQ(gw::reread_token(t.path()), std::nullopt);
  fs::remove(t / "token");
  qvtest::write_file(t / "token", "abc");
  fs::resize_file(t / "token", 64u << 20);
  EXPECT_EQ(gw::reread_token(t.path()), std::nullopt);
  fs::remove(t / "token");
  qvtest::write_file(t / "token", "\nnew-token \n");
  EXPECT_EQ(gw::reread_token(t.path()), "new-token");
}

TEST(WaitReady, ExitBeforeReadinessGivesTheCodeOrSignalWithTheTail) {
  struct Case {
    std::string fake, want;
  } cases[] = {
      {"exit1.sh", "网关启动失败(退出码 1):\nloading settings\nfatal: no usable configuration"},
      {"killed.sh", "网关启动失败(退出码 信号):\nabout to crash"},
  };
  for (const auto& k : cases) {
    TempDir t;
    auto s = start(k.fake, t.path());
    auto r = gw::wait_ready(s.child, t.path(), s.tail, 10s, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.want);
  }
}

// A console.json from an earlier run names another pid; even though its port answers 200, the
// wait must not take it, and ends at the limit with the child killed.
TEST(WaitReady, IgnoresAStaleConsoleFileAndTimesOut) {
  TempDir t;
  qvtest::LoopbackServer old_gateway(qvtest::LoopbackServer::reply("HTTP/1.0 200 OK\r\n\r\n"));
  qvtest::write_file(t / "console.json",
                     R"({"pid":1,"port":)" + std::to_string(old_gateway.port()) + "}");
  qvtest::write_file(t / "token", "stale");
  auto s = start("silent.sh", t.path());
  {
    std::lock_guard g(s.tail->mu);
    s.tail->lines.push_back("still starting");
  }
  const auto t0 = clock_type::now();
  auto r = gw::wait_ready(s.child, t.path(), s.tail, 1s, {});
  const auto took = clock_type::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "网关 1 秒内没有就绪。\nstill starting");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(old_gateway.requests().empty());
  auto st = s.child.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

// With the upgrade marker present the wait may run to max(L, 600 s); once it is gone the wait
// goes on for L after the marker was last seen. L is short here; the marker goes after 1.2 s.
TEST(WaitReady, UpgradeMarkerStretchesTheWait) {
  TempDir t;
  const fs::path marker = t / "backups/.upgrade-in-progress.json";
  qvtest::write_file(marker, "{}");
  auto s = start("silent.sh", t.path());

  std::thread remover([&] {
    std::this_thread::sleep_for(1200ms);
    fs::remove(marker);
  });
  int upgrades = 0;
  const auto t0 = clock_type::now();
  auto r = gw::wait_ready(s.child, t.path(), s.tail, 400ms, [&] { ++upgrades; });
  const auto took = clock_type::now() - t0;
  remover.join();

  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(r.error(), std::regex("网关 [12] 秒内没有就绪。\n"))) << r.error();
  EXPECT_EQ(upgrades, 1);
  // Last seen at most one 120 ms poll before it went, so the end is at least ~1.48 s in.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);
  s.child.wait();
}

// A marker that is a directory is not the marker.
TEST(WaitReady, MarkerMustBeARegularFile) {
  TempDir t;
  fs::create_directories(t / "backups/.upgrade-in-progress.json");
  auto s = start("silent.sh", t.path());
  int upgrades = 0;
  const auto t0 = clock_type::now();
  auto r = gw::wait_ready(s.child, t.path(), s.tail, 300ms, [&] { ++upgrades; });
  ASSERT_FALSE(r);
  EXPECT_LT(clock_type::now() - t0, 1s);
  EXPECT_EQ(upgrades, 0);
  s.child.wait();
}

// Hostile token files: a link to a device and a 64 MB file are refused without being read.
TEST(WaitReady, ATokenFileThatIsNoSmallRegularFileIsAClearError) {
  struct Case {
    std::function<void(const fs::path&)> make;
    std::string want;
  } cases[] = {
      {[](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "读不到令牌:不是普通文件"},
      {[](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "读不到令牌:不是普通文件"},
      {[](const fs::path& p) {
         qvtest::write_file(p, "t");
         fs::resize_file(p, 64u << 20);
       },
       "读不到令牌:文件超过 4096 字节"},
  };
  for (const auto& k : cases) {
    TempDir t;
    k.make(t / "token");
    auto s = start("ready.py", t.path());
    auto r = gw::wait_ready(s.child, t.path(), s.tail, 10s, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.want);
    gw::shutdown(s.child, 2s, "");
  }
}

// console.json as a link to /dev/zero, or a huge one, is never read; the gateway may still put its
// own in place, so the wait goes on, and if it runs out the error says what was wrong.
TEST(WaitReady, AConsoleFileThatIsNoSmallRegularFileEndsInAClearError) {
  struct Case {
    std::function<void(const fs::path&)> make;
    std::string problem;
  } cases[] = {
      {[](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "不是普通文件"},
      {[](const fs::path& p) {
         qvtest::write_file(p, "{}");
         fs::resize_file(p, 3ull << 30);
       },
       "文件超过 65536 字节"},
  };
  for (const auto& k : cases) {
    TempDir t;
    k.make(t / "console.json");
    auto s = start("silent.sh", t.path());
    const auto t0 = clock_type::now();
    auto r = gw::wait_ready(s.child, t.path(), s.tail, 1s, {});
    ASSERT_FALSE(r);
    EXPECT_LT(clock_type::now() - t0, 3s);
    EXPECT_EQ(r.error(), "网关 1 秒内没有就绪。\nconsole.json 不能用:" + k.problem);
    s.child.wait();
  }
}

namespace {

// console.json naming the started child and a port of the test's own.
void announce(const fs::path& data, const Started& s, std::uint16_t port) {
  qvtest::write_file(data / "console.json", fmt::format(R"({{"pid":{},"port":{}}})", s.child.pid(), port));
}

}  // namespace

// A "/" that answers a byte every now and then used to keep the splash page up for ever: the
// request now ends with the wait, which ends in its error.
TEST(WaitReady, ATricklingRootStillEndsAtTheLimit) {
  TempDir t;
  std::atomic<bool> release{false};
  qvtest::LoopbackServer root([&](int fd, const std::string&) {
    qvtest::LoopbackServer::send_all(fd, "HTTP/1.0 200 OK\r\n");
    while (!release && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(300ms);
  });
  qvtest::write_file(t / "token", "tok");
  auto s = start("silent.sh", t.path());
  announce(t.path(), s, root.port());
  const auto t0 = clock_type::now();
  auto r = gw::wait_ready(s.child, t.path(), s.tail, 1s, {});
  const auto took = clock_type::now() - t0;
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "网关 1 秒内没有就绪。\n");
  EXPECT_LT(took, 1500ms);
  s.child.wait();
}

// A 200 on "/" with a body of gigabytes is no ready gateway: a clear error at once.
TEST(WaitReady, AnOversizedRootAnswerIsAClearError) {
  TempDir t;
  std::atomic<bool> release{false};
  qvtest::LoopbackServer root([&](int fd, const std::string&) {
    const std::string block(1 << 20, 'b');
    qvtest::LoopbackServer::send_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
    while (!release && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  qvtest::write_file(t / "token", "tok");
  auto s = start("silent.sh", t.path());
  {
    std::lock_guard g(s.tail->mu);
    s.tail->lines.push_back("serving a big page");
  }
  announce(t.path(), s, root.port());
  auto r = gw::wait_ready(s.child, t.path(), s.tail, 10s, {});
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format(fmt::runtime(qv::texts::gateway::kRootUnusable),
                                   fmt::format(fmt::runtime(qv::texts::gateway::kAnswerTooLarge), gw::kMaxAnswerBytes),
                                   "serving a big page"));
  gw::shutdown(s.child, 2s, "");
}
