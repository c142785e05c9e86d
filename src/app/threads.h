#pragma once
// Threads of the shell. A thread that cannot be created stops the process with
// "failed to spawn thread"; an exception escaping a thread body is written to the shell log as
// "panic: {description}" before the previous failure handler (std::terminate's) runs.
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "app/shared.h"

namespace qv {

// Starts a detached thread running `body`.
void spawn_thread(std::shared_ptr<Shared> sh, std::function<void()> body);

// Installs the process-wide handler that logs "panic: …" for unexpected failures and then passes
// them on to the handler installed before it.
void install_panic_hook(std::shared_ptr<Shared> sh);

// The description of the exception currently being handled (call inside a catch block).
std::string describe_current();

// Writes the panic line for the exception currently being handled (call inside a catch block).
void log_current_panic(const Shared& sh);

// Runs a callback the platform calls (page command, hook, window event, navigation decision): an
// exception never leaves it into the toolkit; the panic line is written and `fallback` answered.
template <class R, class F>
R guarded(const Shared& sh, R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    try {
      log_current_panic(sh);
    } catch (...) {
    }
  }
  return fallback;
}
template <class F>
void guarded(const Shared& sh, F&& f) noexcept {
  guarded(sh, 0, [&] {
    f();
    return 0;
  });
}

}  // namespace qv
