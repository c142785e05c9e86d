#include "app/hibernation.h"

#include <fmt/format.h>

#include "core/base/texts.h"
#include "qv_config.h"

namespace qv::hibernation {

using Clock = std::chrono::steady_clock;

std::optional<std::chrono::seconds> delay(const EnvLookup& env) {
  const auto set = env_whole_number(env("QV_HIBERNATE_AFTER_SECS"), 0, 86400);
  const int secs = set.value_or(config::hibernate_after_secs);
  if (secs == 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

void Watch::visibility_changed(bool visible) {
  {
    std::lock_guard g(mu_);
    deferred_.reset();
    retry_at_.reset();
    unanswered_ = false;
    if (visible) {
      hidden_at_.reset();
    } else if (!hidden_at_) {
      hidden_at_ = Clock::now();
    }
  }
  cv_.notify_all();
}

void Watch::stop() {
  {
    std::lock_guard g(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void Watch::run(std::chrono::milliseconds after, const std::function<std::optional<Release>()>& release,
                const std::function<void(std::string_view)>& log, std::chrono::milliseconds retry) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopped_) return;
    if (!hidden_at_) {
      cv_.wait(lk);
      continue;
    }
    const auto due = retry_at_.value_or(*hidden_at_ + after);
    if (Clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    const auto hide = *hidden_at_;
    lk.unlock();
    const auto answer = release();
    lk.lock();
    // Shown (or shown and hidden again) meanwhile: that change decides what comes next.
    if (hidden_at_ != hide) continue;
    // An ask the main thread answered too late may still have released the page: the next ask
    // then finds it released.
    const bool released = answer == Release::Done || (answer == Release::Already && unanswered_);
    unanswered_ = !answer;
    if (released) {
      hidden_at_.reset();
      log(fmt::format(fmt::runtime(texts::window::kHibernated),
                      std::chrono::duration_cast<std::chrono::seconds>(after).count()));
    } else if (answer == Release::DialogOpen || answer == Release::FullScreen) {
      // Said once a hide, not on every ask.
      if (deferred_ != answer)
        log(answer == Release::DialogOpen ? texts::window::kHibernateDialog : texts::window::kHibernateFullScreen);
      deferred_ = answer;
      retry_at_ = Clock::now() + retry;
    } else if (!answer) {
      retry_at_ = Clock::now() + std::chrono::seconds(1);  // the main thread did not answer in time
    } else {
      hidden_at_.reset();  // already released, or visible after all
    }
  }
}

}  // namespace qv::hibernation
