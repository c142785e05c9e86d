/*
 * Writes a "panic: <description>" line to the shell log for exceptions that escape a thread body
 * or reach std::terminate, then hands over to the terminate handler that was installed before.
 * install_panic_hook points the hook at a Shared, held weakly, and installs the handler once.
 * spawn_thread's wrapper logs the exception itself and sets a thread-local flag so that
 * panic_terminate does not write the line twice.
 */
#include "app/threads.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "app/log.h"

namespace qv {
std::string describe_current() {
  try {
    // Rethrows the exception being handled so its type can be tested; with none being handled this
    // would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

std::weak_ptr<Shared> g_panic_target;
std::mutex g_panic_mu;
std::terminate_handler g_previous = nullptr;
thread_local bool t_logged = false;  // the thread wrapper already wrote the panic line

void panic_terminate() {
  std::string what = "terminate called";
  if (std::current_exception()) what = describe_current();
  std::shared_ptr<Shared> sh;
  {
    std::lock_guard g(g_panic_mu);
    sh = g_panic_target.lock();
  }
  // The Shared may already be gone, in which case lock() yields null and no line is written.
  if (sh && !t_logged) trace(*sh, "panic: " + what);
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

void log_current_panic(const Shared& sh) { trace(sh, "panic: " + describe_current()); }

void install_panic_hook(std::shared_ptr<Shared> sh) {
  std::lock_guard g(g_panic_mu);
  g_panic_target = sh;
  // Only the first call installs the handler; later calls only move the target, so g_previous can
  // never become panic_terminate itself.
  if (!g_previous) g_previous = std::set_terminate(panic_terminate);
}

void spawn_thread(std::shared_ptr<Shared> sh, std::function<void()> body) {
  try {
    std::thread([sh, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // Logged here (with the description) and then handed to the previous handler.
        log_current_panic(*sh);
        t_logged = true;
        std::terminate();
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace qv
