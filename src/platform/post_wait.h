#pragma once
// Runs a task on another thread's loop and waits for its answer: the one way every part of the
// shell asks the main thread something.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::platform {

using PostFn = std::function<bool(std::function<void()>)>;

// `post` queues a task on the loop (false when it could not; it may also run it at once). The answer
// of `task`, or nullopt when it did not come within `limit`, or when `keep_waiting` (asked every
// 200 ms, when given) says the loop is gone. The task may finish after the wait gave up: what it
// shares with the caller is kept alive by the task itself.
template <class T>
std::optional<T> post_and_ask(const PostFn& post, std::function<T()> task,
                              std::optional<std::chrono::milliseconds> limit,
                              const std::function<bool()>& keep_waiting = {}) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  if (!post([slot, task = std::move(task)] {
        auto v = task();
        std::lock_guard g(slot->mu);
        slot->value.emplace(std::move(v));
        slot->cv.notify_all();
      })) {
    return std::nullopt;
  }
  using Clock = std::chrono::steady_clock;
  const auto until = limit ? Clock::now() + *limit : Clock::time_point::max();
  std::unique_lock lk(slot->mu);
  while (!slot->value) {
    const auto now = Clock::now();
    if (now >= until) break;
    const auto step = std::min<Clock::duration>(std::chrono::milliseconds(200), until - now);
    if (slot->cv.wait_for(lk, step, [&] { return slot->value.has_value(); })) break;
    if (keep_waiting && !keep_waiting()) break;
  }
  return std::move(slot->value);
}

// The same for a task without an answer: true when it ran within `limit`.
inline bool post_and_wait(const PostFn& post, std::function<void()> task, std::chrono::milliseconds limit) {
  return post_and_ask<bool>(post, [task = std::move(task)] {
           task();
           return true;
         }, limit).has_value();
}

}  // namespace qv::platform
