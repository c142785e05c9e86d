#pragma once
// A window hidden for a while costs next to nothing: its page and web process are released, and
// the next show brings the page back (the window's own doing, on `MainWindow::wake_url`). The
// gateway and the hub keep running meanwhile.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/base/env.h"
#include "platform/platform.h"

namespace qv::hibernation {

// How long the window stays hidden before its page is released: QV_HIBERNATE_AFTER_SECS (whole
// seconds, 0 to 86400) or the configured delay. nullopt: never (0).
std::optional<std::chrono::seconds> delay(const EnvLookup& env);

class Watch {
 public:
  using Release = platform::Window::Release;

  // The window was shown or hidden. Any thread.
  void visibility_changed(bool visible);
  // Ends `run` (the shell winds down).
  void stop();

  // Releases the page once the window has stayed hidden for `after`, through `release`; while a
  // dialog is open or the window is in full screen it asks again every `retry`. Returns after
  // `stop`. `log` takes the lines that say what happened.
  void run(std::chrono::milliseconds after, const std::function<std::optional<Release>()>& release,
           const std::function<void(std::string_view)>& log,
           std::chrono::milliseconds retry = std::chrono::seconds(30));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  using Time = std::chrono::steady_clock::time_point;
  std::optional<Time> hidden_at_;  // while hidden and not released yet
  std::optional<Time> retry_at_;   // an ask of this hide was refused or unanswered: the next one
  std::optional<Release> deferred_;  // why the last ask of this hide was refused
  bool unanswered_ = false;          // the last ask of this hide got no answer in time
  bool stopped_ = false;
};

}  // namespace qv::hibernation
