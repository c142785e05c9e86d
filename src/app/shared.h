#pragma once
// The one process-wide state record. Every field has its own lock or is an atomic;
// code takes one lock at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/early_start.h"
#include "app/hibernation.h"
#include "app/main_window.h"
#include "core/base/shelllog.h"
#include "core/base/waitable_flag.h"
#include "core/hosting/docker.h"
#include "core/hosting/output.h"
#include "core/update/decisions.h"
#include "platform/platform.h"

namespace qv {

// A value behind its own mutex.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard g(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard g(mu_);
    v_ = std::move(v);
  }
  // Runs f(T&) under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    std::lock_guard g(mu_);
    return f(v_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard g(mu_);
    return f(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// Written once by the start-up hook; later sets keep the first value.
template <class T>
class SetOnce {
 public:
  void set(T v) {
    std::lock_guard g(mu_);
    if (!v_) v_ = std::move(v);
  }
  std::optional<T> get() const {
    std::lock_guard g(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> v_;
};

class AppSink;  // resident application sink (badge, keep-awake, notifications)

struct Shared {
  gateway::Tail tail = std::make_shared<gateway::OutputTail>();
  std::shared_ptr<std::atomic<bool>> window_front = std::make_shared<std::atomic<bool>>(false);
  Console console;  // the ready gateway and the published console address
  EarlyStartSlot early_start;  // the first attempt, when the first stage made it before the window
  MainWindow main;  // what the window shows, waiting for it while it is made
  hibernation::Watch hibernation;  // releases the page of a window hidden for a while
  Locked<std::vector<std::chrono::steady_clock::time_point>> restart_times;
  SetOnce<ShellLog> log;
  SetOnce<std::shared_ptr<AppSink>> sink;
  Locked<std::shared_ptr<platform::MenuCheck>> login_item;  // the menu's open-at-login entry, if any
  Locked<std::optional<docker::DockerAction>> docker_action;
  Locked<docker::DockerState> docker_state{docker::DockerState::NotProbed};
  updater::UpdateState update_state;  // versions skipped in this run
  std::atomic<bool> update_busy{false};
  WaitableFlag quitting;
  std::atomic<bool> quit_pending{false};
  std::atomic<bool> session_ending{false};  // the session bus or the display went away
  std::atomic<bool> supervisor_started{false};
  std::atomic<bool> resident_running{false};  // the resident thread, until it let go of the sink
};

}  // namespace qv
