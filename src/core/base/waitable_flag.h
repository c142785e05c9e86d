#pragma once
// A flag that threads sleep on: a long wait ends the moment the flag is set, so a thread that
// waits minutes between turns neither wakes every few hundred milliseconds to look nor keeps a
// quit waiting. Its descriptor is readable while it is set, for waits that poll() other
// descriptors beside it.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

class WaitableFlag {
 public:
  WaitableFlag() = default;
  explicit WaitableFlag(bool on) { set(on); }
  WaitableFlag(const WaitableFlag&) = delete;
  WaitableFlag& operator=(const WaitableFlag&) = delete;
  ~WaitableFlag() {
    if (fd_ >= 0) ::close(fd_);
  }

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
      if (on_.exchange(on) != on && fd_ >= 0) {
        std::uint64_t v = 1;
        if (on) {
          (void)!::write(fd_, &v, sizeof v);
        } else {
          (void)!::read(fd_, &v, sizeof v);
        }
      }
    }
    cv_.notify_all();
  }

  // Sleeps for `d` or until the flag is set, whichever comes first; returns the flag.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return on_.load(); });
  }

  // Readable while the flag is set; -1 when the system gave no descriptor (waits then time out).
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> on_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace qv
