/*
 * Shows and hides the main window while respecting full screen. show_main bumps SHOW_EPOCH on each
 * call. hide_main hides at once when the window is known not to be full screen. Otherwise it asks
 * the window to leave full screen and starts a thread running exit_wait, which polls the shell's
 * and the native full-screen state and hides only if no show came in the meantime. FS_EXIT_PENDING
 * allows one such wait at a time; closes during it are only traced. window_events routes a close
 * to hide_main and keeps window_front in step with focus.
 */
#include "app/window.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "app/log.h"
#include "core/base/texts.h"
#include "app/threads.h"
#include "platform/post_wait.h"

namespace qv {

std::atomic<std::uint64_t> SHOW_EPOCH{0};
std::atomic<bool> FS_EXIT_PENDING{false};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The full-screen transition has to be over before a hide; shorter waits hid too early.
constexpr auto kMinTransition = 700ms;
// Past 2.5 s the wait stops whatever the two states say.
constexpr auto kDeadline = 2500ms;
constexpr auto kPoll = 50ms;
// How long native_fullscreen waits for the main thread to answer.
constexpr auto kMainAnswerLimit = 500ms;


// An absent answer maps to undetermined, so callers can treat "unknown" apart from "no".
int tri_of(const std::optional<bool>& v) {
  if (!v) return platform::kUndetermined;
  return *v ? platform::kYes : platform::kNo;
}

// Polls every 50 ms. It counts as Left only when the shell says no, the native bit is not yes
// (undetermined is accepted), and 700 ms have passed. For example, if the shell says no at 100 ms,
// the loop still runs until 700 ms before it counts as Left.
void exit_wait(platform::App& app, const Shared& sh, const std::shared_ptr<platform::Window>& win, std::uint64_t epoch) {
  const auto start = Clock::now();
  ExitWait outcome = ExitWait::Waiting;
  for (;;) {
    const auto elapsed = Clock::now() - start;
    const int shell = tri_of(win->is_fullscreen());
    const int native = native_fullscreen(app, win);
    if (shell == platform::kNo && native != platform::kYes && elapsed >= kMinTransition) {
      outcome = ExitWait::Left;
      break;
    }
    if (elapsed >= kDeadline) {
      // At the deadline the outcome is built from the last two answers instead of Left.
      outcome = static_cast<ExitWait>(2 | shell | native);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A show_main since the hide began changed the epoch, so the window stays visible.
  if (SHOW_EPOCH.load() != epoch) {
    trace(sh, fmt::format(fmt::runtime(texts::window::kReshown), ms));
  } else if (outcome == ExitWait::Stuck) {
    trace(sh, fmt::format(fmt::runtime(texts::window::kStuck), ms));
  } else {
    win->hide();
    trace(sh, fmt::format(fmt::runtime(texts::window::kHidden), ms, exit_wait_name(outcome)));
  }
  // Cleared on every path, so only a close after this point starts a new wait.
  FS_EXIT_PENDING = false;
}

}  // namespace

// Any value outside the four named ones reads as "Waiting".
std::string_view exit_wait_name(ExitWait w) {
  switch (w) {
    case ExitWait::Waiting: return "Waiting";
    case ExitWait::Left: return "Left";
    case ExitWait::TimedOut: return "TimedOut";
    case ExitWait::Stuck: return "Stuck";
  }
  return "Waiting";
}

// The epoch goes up before the window lookup, so a pending wait sees the show even when no window
// "main" exists.
void show_main(platform::App& app, const Shared& sh) {
  SHOW_EPOCH.fetch_add(1);
  auto win = app.window("main");
  if (!win) return;
  trace(sh, texts::window::kShowLine);
  win->show();
  win->unminimize();
  win->focus();
}

void hide_main(platform::App& app, const std::shared_ptr<Shared>& sh, const std::shared_ptr<platform::Window>& win) {
  // While a wait runs, a close is the repeated request even if the window already reports that it
  // left full screen (window managers here confirm that at once, long before the wait is over).
  if (win->is_fullscreen() == false && !FS_EXIT_PENDING) {
    win->hide();
    trace(*sh, texts::window::kHidePlain);
    return;
  }
  // Full screen, or the question failed: hiding now would leave a black full-screen space.
  if (FS_EXIT_PENDING.exchange(true)) {
    trace(*sh, texts::window::kHideDuplicate);
    return;
  }
  // Read before leaving full screen, so any show from here on is detected by exit_wait.
  const auto epoch = SHOW_EPOCH.load();
  win->set_fullscreen(false);
  trace(*sh, texts::window::kHideFsStart);
  // exit_wait gets the app by pointer and keeps sh and win alive through its shared-pointer
  // copies.
  platform::App* a = &app;
  spawn_thread(sh, [a, sh, win, epoch] { exit_wait(*a, *sh, win, epoch); });
}

// The question runs on the main thread through app.post; with no answer within 500 ms the result
// is undetermined.
platform::Tri native_fullscreen(platform::App& app, const std::shared_ptr<platform::Window>& win) {
  const auto answer = platform::post_and_ask<platform::Tri>(
      [&app](std::function<void()> t) { return app.post(std::move(t)); },
      [win] { return win->native_fullscreen_main(); }, kMainAnswerLimit);
  return answer.value_or(platform::kUndetermined);
}

platform::WindowEvents window_events(platform::App& app, const std::shared_ptr<Shared>& sh, std::string label,
                                     std::function<void()> focus_returned) {
  platform::App* a = &app;
  platform::WindowEvents ev;
  ev.close_requested = [a, sh, label] {
    *sh->window_front = false;
    if (auto win = a->window(label)) hide_main(*a, sh, win);
    return true;  // closing never quits: the shell stays resident
  };
  // window_front is set only when the window exists and reports itself visible; an unknown
  // visibility counts as not in front.
  ev.focus_gained = [a, sh, label, focus_returned = std::move(focus_returned)] {
    auto win = a->window(label);
    *sh->window_front = win ? win->is_visible().value_or(false) : false;
    if (focus_returned) focus_returned();
  };
  ev.focus_lost = [sh] { *sh->window_front = false; };
  return ev;
}

}  // namespace qv
