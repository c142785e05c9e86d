#include "core/hub/hub.h"

#include <fmt/format.h>

#include <limits>

#include "core/hosting/http.h"
#include "core/base/texts.h"

namespace qv::hub {
namespace {

namespace t = texts::hub;

constexpr std::string_view kBadge = "badge";
constexpr std::string_view kAwake = "awake";

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string awake_reason(const notify::Digest& d) {
  if (d.schedule_enabled != 0 && d.busy != 0) return fmt::format(fmt::runtime(t::kReasonBoth), d.schedule_enabled, d.busy);
  if (d.schedule_enabled != 0) return fmt::format(fmt::runtime(t::kReasonSchedule), d.schedule_enabled);
  if (d.busy != 0) return fmt::format(fmt::runtime(t::kReasonBusy), d.busy);
  return t::kReasonNone;
}

}  // namespace

std::uint64_t Counts::total() const { return add_sat(add_sat(approvals, unread), mail); }

Hub::Hub(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

// The split can change while the total stays: the counts go out on their own changes.
void Hub::report(const Counts& c) {
  if (last_counts_ == c) return;
  last_counts_ = c;
  sink_->set_counts(c);
}

void Hub::tick(const std::optional<Target>& target) {
  if (!target) {
    // No gateway: nothing waits and nothing runs. The notices already shown stay until their
    // subject is seen gone.
    report({});
    if (last_badge_ != 0u) {
      if (auto st = sink_->set_badge(0)) {
        last_badge_ = 0;
        succeeded(kBadge);
      } else {
        failed(kBadge, st.error());
      }
    }
    if (awake_ != Awake::Off) {
      if (auto st = sink_->set_awake(false)) {
        awake_ = Awake::Off;
        succeeded(kAwake);
      } else {
        failed(kAwake, st.error());
      }
    }
    return;
  }

  std::optional<std::string> error;
  std::optional<notify::Digest> digest;
  auto res = gateway::http_get_as(target->port, "/api/overview", target->token, "desktop");
  if (!res) {
    error = res.error();
  } else if (res.value().status != 200) {
    error = fmt::format(fmt::runtime(t::kHttpStatus), res.value().status);
  } else if (!(digest = notify::read_digest(res.value().body))) {
    error = t::kBadOverview;
  }

  if (error) {
    token_reread_ = *error == t::kHttp401;
    if (last_failure_ != *error) {
      sink_->log(fmt::format(fmt::runtime(t::kPollFailed), *error));
      last_failure_ = *error;
    }
    return;
  }
  token_reread_ = false;
  if (last_failure_) {
    last_failure_.reset();
    sink_->log(t::kPollRecovered);
  }
  apply(*digest);
}

void Hub::apply(const notify::Digest& d) {
  if (!d.has_digest) {
    if (!digest_warning_given_) {
      digest_warning_given_ = true;
      sink_->log(t::kNoDigest);
    }
  } else {
    const auto fresh = notify::new_items(d, seen_);
    for (const auto& n : notify::notices(d, fresh)) {
      // A notice that fails is not retried: its items are already remembered as seen.
      if (auto st = sink_->post(n)) {
        // A queued notice is logged by the notifier as queued, and as accepted once it goes out.
        if (st.value() == notify::Delivery::Sent) sink_->log(fmt::format(fmt::runtime(t::kPosted), n.id, n.body));
        posted_.insert(n.id);
      } else {
        sink_->log(fmt::format(fmt::runtime(t::kPostFailed), n.id, n.body, st.error()));
      }
    }
    const std::pair<std::uint64_t, const char*> gone[] = {
        {d.a(), notify::kApprovalsId}, {d.u(), notify::kScheduleId}, {d.p(), notify::kInboxId}};
    for (const auto& [count, id] : gone) {
      if (count == 0 && posted_.erase(id)) sink_->clear(id);
    }
  }

  const Counts counts{d.a(), d.u(), d.p()};
  report(counts);
  if (const auto total = counts.total(); last_badge_ != total) {
    log_once(last_badge_line_, fmt::format(fmt::runtime(t::kBadgeLine), total, d.a(), d.u(), d.p()));
    if (auto st = sink_->set_badge(total)) {
      last_badge_ = total;
      succeeded(kBadge);
    } else {
      failed(kBadge, st.error());
    }
  }
  if (const bool wanted = d.schedule_enabled != 0 || d.busy != 0; awake_ != (wanted ? Awake::On : Awake::Off)) {
    log_once(last_awake_line_, fmt::format(fmt::runtime(t::kAwakeLine), wanted ? t::kOn : t::kOff, awake_reason(d)));
    if (auto st = sink_->set_awake(wanted)) {
      awake_ = wanted ? Awake::On : Awake::Off;
      succeeded(kAwake);
    } else {
      failed(kAwake, st.error());
    }
  }
}

// A call that keeps failing is retried on every poll; its line is written only when it says
// something new, so a missing service cannot fill the log with one line a poll.
void Hub::log_once(std::optional<std::string>& last, std::string line) {
  if (last == line) return;
  sink_->log(line);
  last = std::move(line);
}

void Hub::failed(std::string_view label, const std::string& error) {
  if (warned_.insert(fmt::format("{}:{}", label, error)).second) {
    sink_->log(fmt::format(fmt::runtime(t::kSetFailed), label, error));
  }
}

void Hub::succeeded(std::string_view label) {
  std::erase_if(warned_, [&](const std::string& key) { return key.starts_with(label); });
}

}  // namespace qv::hub
