// The console owner: what readers see in each state, the page command that never waits on the
// network or on a stop, and the boundary that keeps exceptions away from the toolkit.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/commands.h"
#include "app/threads.h"
#include "core/base/process.h"
#include "support/app_fixture.h"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "tok-0123456789abcdef";

qv::gateway::Running record(std::uint16_t port, qv::process::Child child = {}) {
  return qv::gateway::Running{kToken, "/d", std::move(child), port};
}

// A child that never reads its input and ignores the polite signals: only the kill ends it.
qv::process::Child stubborn() {
  qv::process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "trap '' TERM HUP INT; while :; do sleep 1; done"};
  c.in = qv::process::Stdio::Pipe;
  c.own_process_group = true;
  auto r = qv::process::spawn(c);
  EXPECT_TRUE(r) << r.error();
  return std::move(r).value();
}

}  // namespace

TEST(Console, ReadersSeeOnlyWhatIsPublished) {
  qv::Console c;
  EXPECT_FALSE(c.serve());
  EXPECT_FALSE(c.target());

  c.ready(record(4242));
  EXPECT_TRUE(c.target());
  EXPECT_FALSE(c.serve()) << "ready is not yet published";
  EXPECT_FALSE(c.published_port());
  EXPECT_FALSE(c.served());

  ASSERT_TRUE(c.publish(false));
  EXPECT_EQ(c.published_port(), 4242);
  EXPECT_EQ(c.serve(), std::string("http://127.0.0.1:4242/#token=") + kToken);
  EXPECT_TRUE(c.served());

  // A new publication starts a new hand-over; a page that takes it at once is seen at once.
  ASSERT_TRUE(c.publish(true));
  EXPECT_FALSE(c.served());
  std::thread page([&] { EXPECT_EQ(c.serve(), "http://127.0.0.1:4242/"); });
  EXPECT_TRUE(c.wait_served(10s, [] { return false; }));
  page.join();

  // A rotated token reaches the published address.
  ASSERT_TRUE(c.publish(false));
  ASSERT_TRUE(c.replace_token("rotated-0123456789"));
  EXPECT_EQ(c.serve(), "http://127.0.0.1:4242/#token=rotated-0123456789");
  EXPECT_EQ(c.target()->token, "rotated-0123456789");

  c.withdraw();
  EXPECT_FALSE(c.serve());
  EXPECT_FALSE(c.published_port());
  EXPECT_TRUE(c.target()) << "a status change keeps the gateway";

  ASSERT_TRUE(c.publish(false));
  auto taken = c.take();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(c.target());
  EXPECT_FALSE(c.serve());
  EXPECT_FALSE(c.publish(false)) << "nothing to publish without a gateway";
}

// The token file read again is compared with the token the record holds now: after a restart the
// file names the new record's own token, which is no rotation.
TEST(Console, ATokenReadAgainIsNewsOnlyWhenItDiffersFromTheRecord) {
  TempDir dir;
  qv::Console c;
  std::vector<std::string> masked;
  const auto mask = [&](const std::string& t) { masked.push_back(t); };
  EXPECT_FALSE(c.reread_token(mask)) << "no record";

  const std::string restarted = "restarted-0123456789";
  c.ready(qv::gateway::Running{restarted, dir.path(), {}, 4242});
  write_file(dir / "token", restarted + "\n");
  EXPECT_FALSE(c.reread_token(mask));

  write_file(dir / "token", "rotated-0123456789\n");
  EXPECT_EQ(c.reread_token(mask), "rotated-0123456789");
  EXPECT_EQ(c.target()->token, "rotated-0123456789");
  EXPECT_EQ(masked, std::vector<std::string>{"rotated-0123456789"});
  EXPECT_FALSE(c.reread_token(mask)) << "stored now";
}

TEST(Console, WaitForTheServedAddressEndsWhenToldTo) {
  qv::Console c;
  c.ready(record(4242));
  ASSERT_TRUE(c.publish(false));
  std::atomic<bool> quitting{false};
  std::thread q([&] {
    std::this_thread::sleep_for(100ms);
    quitting = true;
  });
  EXPECT_FALSE(c.wait_served(60s, [&] { return quitting.load(); }));
  q.join();
}

TEST(Console, ReadersAnswerWhileAStopIsUnderWayAndASecondStopWaitsForIt) {
  qv::Console c;
  auto child = stubborn();
  const pid_t pid = child.pid();
  c.ready(record(4242, std::move(child)));
  ASSERT_TRUE(c.publish(false));

  std::atomic<bool> first_done{false};
  std::thread first([&] {
    c.stop(1500ms);
    first_done = true;
  });
  ASSERT_TRUE(wait_for([&] { return !c.target(); }));
  // The record is out and being stopped: readers get their answer without waiting for the stop.
  EXPECT_FALSE(c.serve());
  EXPECT_FALSE(c.published_port());
  EXPECT_FALSE(first_done) << "the stop gives the child its grace";

  c.stop(1500ms);  // nothing left to take, but it returns only once the stop under way is over
  EXPECT_NE(::kill(pid, 0), 0) << "the second stop returned before the child was gone";
  first.join();
}

TEST_F(AppTest, ConsoleTargetNeverAsksTheGateway) {
  // A gateway that accepts and then never answers: asking it would hold the main thread.
  LoopbackServer silent([](int, const std::string&) { std::this_thread::sleep_for(5s); });
  sh->console.ready(record(silent.port()));
  ASSERT_TRUE(sh->console.publish(false));
  auto r = qv::handle_command(*app, sh, "console_target");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json, "\"http://127.0.0.1:" + std::to_string(silent.port()) + "/#token=" + kToken + "\"");
  EXPECT_TRUE(silent.requests().empty());
}

TEST_F(AppTest, AnExceptionInACallbackIsLoggedAndAnsweredWithTheFallback) {
  const auto answer = qv::guarded(*sh, std::string("fallback"), []() -> std::string {
    throw std::runtime_error("invalid UTF-8 byte at index 3");
  });
  EXPECT_EQ(answer, "fallback");
  EXPECT_TRUE(wait_log("panic: invalid UTF-8 byte at index 3"));
  qv::guarded(*sh, [] { throw 7; });
  EXPECT_TRUE(wait_log("panic: unknown exception"));
}
