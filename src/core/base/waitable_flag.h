#pragma once
// A flag that threads sleep on: a long wait ends the moment the flag is set, so a thread that
// waits minutes between turns neither wakes every few hundred milliseconds to look nor keeps a
// quit waiting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

class WaitableFlag {
 public:
  WaitableFlag() = default;
  explicit WaitableFlag(bool on) : on_(on) {}
  WaitableFlag(const WaitableFlag&) = delete;
  WaitableFlag& operator=(const WaitableFlag&) = delete;

  WaitableFlag& operator=(bool on) {
    set(on);
    return *this;
  }
  explicit operator bool() const noexcept { return load(); }
  bool load() const noexcept { return on_.load(); }

  void set(bool on) {
    {
      // Under the lock: a waiter between its check and its sleep cannot miss the change.
      std::lock_guard g(mu_);
      on_ = on;
    }
    cv_.notify_all();
  }

  // Sleeps for `d` or until the flag is set, whichever comes first; returns the flag.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return on_.load(); });
  }

 private:
  std::atomic<bool> on_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace qv
