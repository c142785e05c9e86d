// The quit sequence and the exit handling against the in-memory platform, with real gateways.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "app/quit.h"
#include "app/supervisor.h"
#include "core/base/texts.h"
#include "support/app_fixture.h"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

class QuitTest : public AppTest {
 protected:
  // Starts a ready gateway through the supervisor, with the overview the test wants.
  pid_t start_ready(const std::string& overview) {
    ::setenv("QV_FAKE_OVERVIEW", overview.c_str(), 1);
    qv::start_gateway(*app, sh);
    EXPECT_TRUE(wait_log("supervise: 网关就绪"));
    const std::string key = "supervise: 已起网关 pid=";
    const auto l = log();
    const auto pos = l.rfind(key);
    return pos == std::string::npos ? -1 : static_cast<pid_t>(std::stol(l.substr(pos + key.size())));
  }
  bool gone(pid_t pid) { return wait_for([&] { return ::kill(pid, 0) != 0; }, 20s); }
};

constexpr const char* kBusy = R"({"counts":{"running":2,"queued":1}})";

}  // namespace

TEST_F(QuitTest, NoTasksNoDialogGatewayStoppedExitZero) {
  const auto pid = start_ready(R"({"counts":{"running":0,"queued":0}})");
  qv::begin_quit(*app, sh);
  ASSERT_TRUE(wait_for([&] { return !app->exits().empty(); }, 20s));
  EXPECT_EQ(app->exits(), std::vector<int>{0});
  EXPECT_TRUE(app->dialogs().empty());
  EXPECT_TRUE(sh->quitting);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(sh->console.target().has_value());
  const auto l = log();
  const std::string last = " 退出:收尾完成\n";
  ASSERT_GE(l.size(), last.size());
  EXPECT_EQ(l.substr(l.size() - last.size()), last);
}

TEST_F(QuitTest, BusyGatewayAsksAndCancelKeepsEverythingRunning) {
  const auto pid = start_ready(kBusy);
  app->answer_dialogs({1, 0});  // cancel, then confirm
  qv::begin_quit(*app, sh);
  ASSERT_TRUE(wait_log("退出:确认框结果 取消"));
  ASSERT_EQ(app->dialogs().size(), 1u);
  const auto d = app->dialogs()[0];
  EXPECT_EQ(d.kind, qv::platform::DialogKind::Warning);
  EXPECT_EQ(d.title, "退出 Quorvel");
  EXPECT_EQ(d.text,
            "有 3 个任务正在运行或排队。退出时会先等在跑的任务收尾(最多约 8 秒),没收完的会被中断;"
            "排队的和被中断的,下次启动会接着跑。仍要退出吗?");
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"退出", "取消"}));
  EXPECT_TRUE(wait_log("退出:有 3 个任务在跑,弹确认"));
  EXPECT_GE(win->count("show"), 1u);  // the dialog comes in front of the window
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sh->quit_pending);
  EXPECT_FALSE(sh->quitting);
  EXPECT_TRUE(app->exits().empty());
  EXPECT_EQ(::kill(pid, 0), 0);

  // A later quit asks again; confirming ends it all.
  qv::begin_quit(*app, sh);
  ASSERT_TRUE(wait_for([&] { return !app->exits().empty(); }, 20s));
  EXPECT_EQ(app->dialogs().size(), 2u);
  EXPECT_TRUE(wait_log("退出:确认框结果 退出"));
  EXPECT_TRUE(gone(pid));
}

TEST_F(QuitTest, ADialogThatCannotBeShownKeepsTheShellRunning) {
  start_ready(kBusy);
  app->answer_dialogs({});  // no answer: -1
  qv::begin_quit(*app, sh);
  ASSERT_TRUE(wait_log("退出:确认框结果 取消"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app->exits().empty());
  EXPECT_FALSE(sh->quit_pending);
}

TEST_F(QuitTest, ASecondQuitWhileTheFirstRunsIsIgnored) {
  start_ready(kBusy);
  app->answer_dialogs({1});
  qv::begin_quit(*app, sh);
  qv::begin_quit(*app, sh);
  ASSERT_TRUE(wait_log("退出:已有一个退出流程在进行,忽略重复请求"));
  ASSERT_TRUE(wait_log("退出:确认框结果 取消"));
  EXPECT_EQ(app->dialogs().size(), 1u);
}

TEST_F(QuitTest, QuitBeforeReadinessExitsAtOnce) {
  qv::begin_quit(*app, sh);
  ASSERT_TRUE(wait_for([&] { return !app->exits().empty(); }, 5s));
  EXPECT_TRUE(app->dialogs().empty());
  EXPECT_TRUE(wait_log("退出:收尾完成"));
}

TEST_F(QuitTest, AQuitWhileTheGatewayIsStartingStopsItBeforeTheEnd) {
  // A gateway that never becomes ready and ignores the end of its input and the polite signals,
  // with a child of its own: only the group kill after the grace ends them.
  ::setenv("QV_NODE", fake("ignore_stdin.sh").c_str(), 1);
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("supervise: 已起网关 pid="));
  const auto l = log();
  const pid_t pid = static_cast<pid_t>(std::stol(l.substr(l.rfind("pid=") + 4)));
  ASSERT_TRUE(wait_for([&] { return fs::exists(data / "grandchild.pid"); }, 10s));
  const pid_t grandchild = static_cast<pid_t>(std::stol(read_text(data / "grandchild.pid")));

  qv::begin_quit(*app, sh);
  ASSERT_TRUE(wait_log("退出:收尾完成", 30s));
  // By the time the quit is done, nothing of the starting gateway is left.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(wait_for([&] { return process_gone(grandchild); }));
  EXPECT_TRUE(wait_log(qv::texts::shell::kSupQuitWhileStarting));
  EXPECT_FALSE(sh->console.target());
}

TEST_F(QuitTest, ExitRequestsWithoutACodeBecomeTheQuitSequenceOnce) {
  EXPECT_FALSE(qv::on_exit_requested(*app, sh, 0));  // the shell's own exit proceeds
  EXPECT_TRUE(qv::on_exit_requested(*app, sh, std::nullopt));  // prevented: the quit sequence runs
  ASSERT_TRUE(wait_for([&] { return sh->quitting.load(); }, 5s));
  EXPECT_FALSE(qv::on_exit_requested(*app, sh, std::nullopt));  // quitting: let it through
}

TEST_F(QuitTest, TheExitEventStopsAGatewayStillThere) {
  const auto pid = start_ready(R"({"counts":{}})");
  qv::on_exit(*app, *sh);
  EXPECT_TRUE(sh->quitting);
  EXPECT_FALSE(sh->console.target().has_value());
  EXPECT_TRUE(gone(pid));
}
