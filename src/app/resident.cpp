#include "app/resident.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "app/bundle.h"
#include "app/service_lines.h"
#include "app/status_area.h"
#include "app/threads.h"
#include "core/base/texts.h"

namespace qv {
namespace {

namespace t = texts::resident;



}  // namespace

AppSink::AppSink(platform::App& app, platform::LogFn log) : app_(&app), log_(std::move(log)) {}

std::shared_ptr<AppSink> AppSink::create(platform::App& app, std::shared_ptr<std::atomic<bool>> window_front,
                                         std::function<void()> click, platform::LogFn log,
                                         std::unique_ptr<platform::StatusItem> status) {
  auto sink = std::make_shared<AppSink>(app, log);
  sink->status_ = std::move(status);
  // A development run goes without native notifications: one line says so.
  if (runs_bundled(app.desktop())) {
    platform::NotifierSetup setup{std::move(window_front), std::move(click), report_to(log),
                                  texts::desktop::kOpenAction, texts::desktop::kRefused};
    sink->notifier_ = app.desktop().make_notifier(std::move(setup));
  } else if (log) {
    log(texts::desktop::kNotBundled);
  }
  sink->keep_awake_ = app.desktop().make_keep_awake(texts::desktop::kInhibitReason);
  return sink;
}

Status AppSink::set_badge(std::uint64_t count) {
  std::lock_guard g(app_mu_);
  // After shutdown only the 0 that shutdown itself sends goes out: a poll finishing late must not
  // leave a count on the launcher of a shell that is ending.
  if (count != 0 && shut_down_) return {};
  if (!app_ || !app_->window("main")) return Err{t::kNoMainWindow};
  return status_of(app_->desktop().set_badge(count));
}

void AppSink::release_app() {
  {
    std::lock_guard g(app_mu_);
    app_ = nullptr;
  }
  std::unique_ptr<platform::StatusItem> gone;  // ends after the lock is released
  {
    std::lock_guard g(status_mu_);
    gone = std::move(status_);
  }
}

void AppSink::set_counts(const hub::Counts& counts) {
  std::lock_guard g(status_mu_);
  if (status_) status_->set_tooltip(texts::status_area::kTooltipTitle, status_area::tooltip(counts));
}

Status AppSink::set_awake(bool on) {
  if (on && shut_down_) return {};
  std::lock_guard g(awake_mu_);
  // Checked again under the lock: a poll that passed the first check while shutdown ran must not
  // take the inhibitor back after shutdown released it.
  if (on && shut_down_) return {};
  auto st = status_of(keep_awake_->set(on));
  // Shutdown does not wait for a call in progress here (the service may hang); the release it
  // skipped is done now that the call has returned.
  if (shut_down_ && keep_awake_->held()) release_at_quit();
  return st;
}

void AppSink::release_at_quit() {
  if (auto st = keep_awake_->set(false); !st) {
    log_(fmt::format(fmt::runtime(t::kReleaseFailed), call_error_text(st.error())));
  }
  log_(t::kAwakeOffQuit);
}

Result<notify::Delivery> AppSink::post(const notify::Notice& notice) {
  if (!notifier_) return Err{texts::hub::kNoNotifier};
  return notifier_->post(notice);
}

void AppSink::clear(const std::string& id) {
  if (notifier_) notifier_->clear(id);
}

void AppSink::log(std::string_view line) { log_(line); }

void AppSink::shutdown() {
  shut_down_ = true;
  {
    // Busy means a poll is in a keep-awake call, which can take seconds against a hanging service;
    // that poll releases on its way out, so the exit path never waits for the bus here.
    std::unique_lock g(awake_mu_, std::try_to_lock);
    if (g.owns_lock() && keep_awake_->held()) release_at_quit();
  }
  (void)set_badge(0);
}

namespace resident {

void run(const std::shared_ptr<AppSink>& sink, const Inputs& in, const WaitableFlag& quitting) {
  hub::Hub hub(sink);
  while (!quitting) {
    std::optional<hub::Target> target;
    try {
      target = in.target();
      hub.tick(target);
    } catch (...) {
      // The hub stays usable; the next turn starts from its state as it is.
      in.log.write("panic: " + describe_current());
      in.log.write(t::kTurnPanicked);
    }

    const bool reread = hub.token_reread_wanted();
    hub.set_token_reread_wanted(false);
    if (reread && target) {
      try {
        if (auto token = in.reread_token()) {
          in.log.add_secret(*token);
          in.log.write(t::kTokenReread);
        }
      } catch (...) {
        in.log.write("panic: " + describe_current());
        in.log.write(t::kTurnPanicked);
      }
    }

    (void)quitting.wait_for(target ? kTurnWithTarget : kTurnWithout);
  }
  sink->shutdown();
}

void start(std::shared_ptr<AppSink> sink, Inputs in, std::shared_ptr<const WaitableFlag> quitting,
           std::function<void()> ended) {
  try {
    std::thread([sink = std::move(sink), in = std::move(in), quitting = std::move(quitting),
                 ended = std::move(ended)]() mutable {
      run(sink, in, *quitting);
      sink.reset();
      if (ended) ended();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace resident
}  // namespace qv
