#pragma once
// Runs a task on another thread's loop and waits for it with a bound: the shared half of every
// platform's run-on-main facility.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qv::platform {

// `post` queues a task on the loop (false when it could not). True when `task` ran within `limit`.
inline bool post_and_wait(const std::function<bool(std::function<void()>)>& post, std::function<void()> task,
                          std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  if (!post([d, task = std::move(task)] {
        task();
        std::lock_guard g(d->mu);
        d->done = true;
        d->cv.notify_all();
      })) {
    return false;
  }
  std::unique_lock lk(d->mu);
  return d->cv.wait_for(lk, limit, [&] { return d->done; });
}

}  // namespace qv::platform
