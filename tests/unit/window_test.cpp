// show_main, hide_main with its full-screen wait, native_fullscreen and the window-event handler,
// against the in-memory platform (real time: the wait's bounds are 700 ms and 2.5 s).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/shared.h"
#include "app/window.h"
#include "support/fake_platform.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::FakeApp;
using qvtest::FakeWindow;

namespace {

constexpr const char* kHidePlain = "窗口:关闭请求 → 隐藏(后台继续运行)";
constexpr const char* kFsStart = "窗口:关闭请求(全屏)→ 先退出全屏,等过渡结束再隐藏";
constexpr const char* kDuplicate = "窗口:关闭请求(全屏):已经在等退出全屏,忽略重复的请求";
constexpr const char* kShow = "窗口:显示并带到前台";

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-window-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sh_ = std::make_shared<qv::Shared>();
    sh_->log.set(qv::ShellLog(dir_));
    win_ = app_.add_window("main");
  }
  void TearDown() override {
    wait_idle();
    fs::remove_all(dir_);
  }

  // Log texts without their time stamps.
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "logs" / "shell.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l == text) return true;
    }
    return false;
  }
  // The hide's wait has ended (it clears the flag last).
  void wait_idle() {
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (qv::FS_EXIT_PENDING && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(qv::FS_EXIT_PENDING) << "the full-screen wait did not end";
  }
  void hide() {
    app_.on_main([&] { qv::hide_main(app_, sh_, win_); });
  }

  fs::path dir_;
  FakeApp app_;
  std::shared_ptr<qv::Shared> sh_;
  std::shared_ptr<FakeWindow> win_;
};

// The last wait line: its milliseconds and, for the hide line, the outcome name.
struct WaitLine {
  std::string kind;  // "hidden", "stuck", "reshown"
  long ms = -1;
  std::string outcome;
};

WaitLine last_wait_line(const std::vector<std::string>& lines) {
  static const std::regex hidden(R"(^窗口:已退出全屏\((\d+) ms,(\w+)\)→ 隐藏\(后台继续运行\)$)");
  static const std::regex stuck(R"(^窗口:(\d+) ms 后仍在全屏,不隐藏\(隐藏会留下黑屏\);保持窗口可见$)");
  static const std::regex reshown(R"(^窗口:等退出全屏期间窗口被重新显示,不再隐藏\((\d+) ms\)$)");
  WaitLine out;
  std::smatch m;
  for (const auto& l : lines) {
    if (std::regex_match(l, m, hidden)) out = {"hidden", std::stol(m[1]), m[2]};
    if (std::regex_match(l, m, stuck)) out = {"stuck", std::stol(m[1]), ""};
    if (std::regex_match(l, m, reshown)) out = {"reshown", std::stol(m[1]), ""};
  }
  return out;
}

TEST_F(WindowTest, ShowMainRaisesTheWindowAndCountsTheEpoch) {
  win_->set_visible(false);
  const auto before = qv::SHOW_EPOCH.load();
  qv::show_main(app_, *sh_);
  EXPECT_EQ(qv::SHOW_EPOCH.load(), before + 1);
  EXPECT_EQ(win_->requests(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(logged(kShow));

  // Failed requests are ignored: all three are still made.
  win_->clear_requests();
  win_->fail_requests(true);
  qv::show_main(app_, *sh_);
  EXPECT_EQ(win_->requests().size(), 3u);
}

TEST_F(WindowTest, ShowMainWithoutAWindowOnlyCountsTheEpoch) {
  FakeApp bare;
  const auto before = qv::SHOW_EPOCH.load();
  qv::show_main(bare, *sh_);
  EXPECT_EQ(qv::SHOW_EPOCH.load(), before + 1);
  EXPECT_FALSE(logged(kShow));
}

TEST_F(WindowTest, HidingANormalWindowIsImmediate) {
  hide();
  EXPECT_EQ(win_->requests(), (std::vector<std::string>{"hide"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{kHidePlain}));
  EXPECT_FALSE(qv::FS_EXIT_PENDING);
}

// How the window behaves after it was asked to leave full screen, and what the wait concludes.
// The lower bounds are the behaviour; the upper ones only tell the outcomes apart.
struct FsCase {
  const char* name;
  std::function<void(FakeWindow&, FakeApp&)> arrange;
  const char* kind;      // last wait line
  const char* outcome;   // for "hidden"
  long min_ms, max_ms;
  std::function<void(FakeWindow&, FakeApp&)> then = nullptr;  // right after the hide
};

class FullScreenWait : public WindowTest, public testing::WithParamInterface<FsCase> {};

TEST_P(FullScreenWait, EndsAsExpected) {
  const auto& c = GetParam();
  win_->enter_fullscreen();
  c.arrange(*win_, app_);
  hide();
  if (c.then) c.then(*win_, app_);
  EXPECT_TRUE(qv::FS_EXIT_PENDING);
  EXPECT_EQ(win_->count("fullscreen:off"), 1u);
  EXPECT_EQ(win_->count("hide"), 0u) << "hidden before the transition was over";
  EXPECT_TRUE(logged(kFsStart));
  wait_idle();

  const auto line = last_wait_line(lines());
  EXPECT_EQ(line.kind, c.kind);
  if (line.kind == std::string("hidden")) {
    EXPECT_EQ(line.outcome, c.outcome);
  }
  EXPECT_GE(line.ms, c.min_ms);
  EXPECT_LE(line.ms, c.max_ms);
  EXPECT_EQ(win_->count("hide"), line.kind == std::string("hidden") ? 1u : 0u);
  EXPECT_TRUE(win_->native_queries_on_main());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FullScreenWait,
    testing::Values(
        // Leaves quickly: still hidden only after the 700 ms the transition needs.
        FsCase{"Left", [](FakeWindow& w, FakeApp&) { w.leave_fullscreen_after(50ms); }, "hidden", "Left", 700, 2400},
        // Leaves slowly: hidden as soon as both answers say so.
        FsCase{"LeftLate", [](FakeWindow& w, FakeApp&) { w.leave_fullscreen_after(1300ms); }, "hidden", "Left",
               1300, 2400},
        // The shell's query keeps failing and the native one says no: hidden anyway at the deadline.
        FsCase{"TimedOut",
               [](FakeWindow& w, FakeApp&) {
                 w.fail_fullscreen_query(true);
                 w.native_answer(qv::platform::kNo);
               },
               "hidden", "TimedOut", 2500, 6000},
        // Native undetermined as well: still TimedOut, not Stuck.
        FsCase{"TimedOutUndetermined",
               [](FakeWindow& w, FakeApp&) {
                 w.fail_fullscreen_query(true);
                 w.native_answer(qv::platform::kUndetermined);
               },
               "hidden", "TimedOut", 2500, 6000},
        // Refuses to leave: stays visible (hiding would leave a black screen).
        FsCase{"Stuck", [](FakeWindow& w, FakeApp&) { w.leave_fullscreen_after(std::nullopt); }, "stuck", "", 2500,
               6000},
        // The shell says it left but the native bit disagrees: either one counts.
        FsCase{"StuckNative", [](FakeWindow& w, FakeApp&) { w.native_answer(qv::platform::kYes); }, "stuck", "",
               2500, 6000},
        // The main thread does not answer: each native query gives up after 500 ms, the wait
        // does not hang, and the failed shell query makes it a timeout.
        FsCase{"MainThreadBusy", [](FakeWindow& w, FakeApp&) { w.fail_fullscreen_query(true); }, "hidden",
               "TimedOut", 2500, 6000, [](FakeWindow&, FakeApp& a) { a.stall_main(4000ms); }}),
    [](const testing::TestParamInfo<FsCase>& i) { return i.param.name; });

TEST_F(WindowTest, AFailedQueryTakesTheCarefulPath) {
  win_->fail_fullscreen_query(true);
  win_->native_answer(qv::platform::kNo);
  hide();
  EXPECT_TRUE(logged(kFsStart));
  EXPECT_EQ(win_->count("fullscreen:off"), 1u);
  EXPECT_EQ(win_->count("hide"), 0u);
}

TEST_F(WindowTest, ASecondCloseDuringTheWaitChangesNothing) {
  win_->enter_fullscreen();
  win_->leave_fullscreen_after(0ms);  // the window reports "left" at once; a wait still runs
  hide();
  hide();
  EXPECT_EQ(win_->count("fullscreen:off"), 1u);
  EXPECT_EQ(win_->count("hide"), 0u);
  EXPECT_TRUE(logged(kDuplicate));
  wait_idle();
  EXPECT_EQ(win_->count("hide"), 1u);
  EXPECT_EQ(last_wait_line(lines()).outcome, "Left");
}

TEST_F(WindowTest, ShowingTheWindowDuringTheWaitCancelsTheHide) {
  win_->enter_fullscreen();
  win_->leave_fullscreen_after(50ms);
  hide();
  std::this_thread::sleep_for(200ms);
  qv::show_main(app_, *sh_);
  wait_idle();
  const auto line = last_wait_line(lines());
  EXPECT_EQ(line.kind, "reshown");
  EXPECT_GE(line.ms, 700);
  EXPECT_EQ(win_->count("hide"), 0u);
  EXPECT_TRUE(win_->visible_now());
  // The next close starts afresh.
  hide();
  EXPECT_EQ(lines().back(), kHidePlain);
}

TEST_F(WindowTest, NativeFullscreenAnswersFromTheMainThreadWithinItsBound) {
  win_->enter_fullscreen();
  EXPECT_EQ(qv::native_fullscreen(app_, win_), qv::platform::kYes);
  win_->native_answer(qv::platform::kNo);
  EXPECT_EQ(qv::native_fullscreen(app_, win_), qv::platform::kNo);
  EXPECT_TRUE(win_->native_queries_on_main());

  // A busy main thread: the answer is "undetermined" after the 500 ms bound, not after the stall.
  app_.stall_main(3000ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qv::native_fullscreen(app_, win_), qv::platform::kUndetermined);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 2500ms);
  app_.drain();
}

TEST_F(WindowTest, EventHandlerHidesOnCloseAndTracksFocus) {
  int returned = 0;
  auto ev = qv::window_events(app_, sh_, "main", [&] { ++returned; });
  ev.focus_gained();
  EXPECT_TRUE(*sh_->window_front);
  EXPECT_EQ(returned, 1);

  bool prevented = false;
  app_.on_main([&] { prevented = ev.close_requested(); });
  EXPECT_TRUE(prevented) << "closing must never end the shell";
  EXPECT_FALSE(*sh_->window_front);
  EXPECT_EQ(win_->count("hide"), 1u);

  // Focus on a window that is not visible, or whose visibility cannot be read, is not "front".
  ev.focus_gained();
  EXPECT_FALSE(*sh_->window_front);
  win_->set_visible(true);
  win_->fail_visibility_query(true);
  ev.focus_gained();
  EXPECT_FALSE(*sh_->window_front);
  win_->fail_visibility_query(false);
  ev.focus_gained();
  EXPECT_TRUE(*sh_->window_front);
  ev.focus_lost();
  EXPECT_FALSE(*sh_->window_front);
}

}  // namespace
