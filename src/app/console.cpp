#include "app/console.h"

#include <algorithm>
#include <utility>

#include "core/hosting/answers.h"

namespace qv {

void Console::starting() {
  std::lock_guard g(mu_);
  published_.reset();
  served_ = false;
}

bool Console::begin_start() {
  std::lock_guard g(mu_);
  if (closed_) return false;
  start_under_way_ = true;
  return true;
}

void Console::end_start() {
  std::lock_guard g(mu_);
  start_under_way_ = false;
  start_cv_.notify_all();
}

void Console::ready(gateway::Running run) {
  std::optional<gateway::Running> old;
  {
    std::lock_guard g(mu_);
    old = std::exchange(running_, std::move(run));
    published_.reset();
    served_ = false;
  }
  // `old` (a record nobody took out) is dropped outside the lock.
}

bool Console::publish(bool lock) {
  std::lock_guard g(mu_);
  if (!running_) return false;
  auto url = policy::console_target_url(running_->port, running_->token, lock);
  if (!url) return false;
  published_ = ConsoleAddress{running_->port, lock, std::move(*url)};
  served_ = false;  // with the address, so a page that takes it at once is never navigated again
  return true;
}

bool Console::wait_served(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  std::unique_lock lk(mu_);
  while (!served_ && Clock::now() < until) {
    if (stop && stop()) break;
    // Woken at once by `serve`; the short step keeps `stop` looked at.
    served_cv_.wait_for(lk, std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
  }
  return served_;
}

Console::Watch Console::watch() {
  std::optional<gateway::Running> ended;
  {
    std::lock_guard g(mu_);
    if (!running_) return Watch::Taken;
    auto st = running_->child.try_wait();
    if (!st.ok() || !st.value().has_value()) return Watch::Running;
    published_.reset();
    ended = std::exchange(running_, std::nullopt);
  }
  // The ended record is dropped outside the lock.
  return Watch::Ended;
}

bool Console::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

void Console::withdraw() {
  std::lock_guard g(mu_);
  published_.reset();
}

std::optional<std::string> Console::serve() {
  std::lock_guard g(mu_);
  if (!published_) return std::nullopt;
  served_ = true;
  served_cv_.notify_all();
  return published_->url;
}

std::optional<std::uint16_t> Console::published_port() const {
  std::lock_guard g(mu_);
  if (!published_) return std::nullopt;
  return published_->port;
}

std::optional<std::string> Console::address() const {
  std::lock_guard g(mu_);
  if (!published_) return std::nullopt;
  return published_->url;
}

std::optional<ConsoleTarget> Console::target() const {
  std::lock_guard g(mu_);
  if (!running_) return std::nullopt;
  return ConsoleTarget{running_->port, running_->token, running_->data_dir};
}

bool Console::served() const {
  std::lock_guard g(mu_);
  return served_;
}

bool Console::replace_token(const std::string& token) {
  std::lock_guard g(mu_);
  if (!running_) return false;
  store_token(token);
  return true;
}

std::optional<std::string> Console::reread_token(const std::function<void(const std::string&)>& mask) {
  std::lock_guard g(mu_);
  if (!running_) return std::nullopt;
  auto token = gateway::reread_token(running_->data_dir);
  if (!token || *token == running_->token) return std::nullopt;
  mask(*token);
  store_token(*token);
  return token;
}

void Console::store_token(const std::string& token) {
  running_->token = token;
  if (published_) {
    if (auto url = policy::console_target_url(running_->port, token, published_->lock)) published_->url = *url;
  }
}

std::optional<gateway::Running> Console::take() {
  std::lock_guard g(mu_);
  published_.reset();
  return std::exchange(running_, std::nullopt);
}

void Console::stop(std::chrono::milliseconds grace) {
  std::lock_guard stopping(stop_mu_);
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  if (auto run = take()) gateway::shutdown(run->child, grace, run->tag);
  {
    // The supervisor looks at `quitting` every 120 ms while it waits for readiness; the margin
    // covers one loopback request in flight.
    std::unique_lock lk(mu_);
    start_cv_.wait_for(lk, grace + std::chrono::seconds(10), [&] { return !start_under_way_; });
  }
  // A start that became ready just as the shell began to quit left its record here.
  if (auto run = take()) gateway::shutdown(run->child, grace, run->tag);
}

}  // namespace qv
