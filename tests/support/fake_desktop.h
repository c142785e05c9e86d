#pragma once
// In-memory desktop services: a notifier, a badge and a keep-awake inhibitor that record what
// they are asked and fail when the test says so. Thread-safe.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace qvtest {

class FakeDesktop : public qv::platform::Desktop {
 public:
  // ---- what the test decides ----
  bool bundled = true;                       // where executable() says this copy runs: in a bundle or not
  std::optional<std::string> post_error;     // posting fails with this text
  std::optional<qv::platform::CallError> badge_error;    // set_badge fails with this
  std::optional<qv::platform::CallError> take_error;     // taking the inhibitor fails with this
  std::optional<qv::platform::CallError> release_error;  // releasing it fails with this (and it is gone anyway)
  // The login item: its status, what a change to it answers (nullopt: the status follows the
  // target, Enabled or NotRegistered), and whether an approval page exists.
  qv::platform::LoginStatus login = qv::platform::LoginStatus::NotRegistered;
  std::optional<qv::platform::Outcome<qv::platform::LoginStatus, qv::platform::LoginError>> login_answer;
  bool login_settings = true;

  // ---- what happened, in order ----
  // "post:<id>:<body>", "clear:<id>", "badge:<n>", "progress:<fraction, 2 decimals>", "progress:none",
  // "take", "release", "login:on", "login:off", "login-settings".
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::vector<std::string> calls_of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.rfind(kind + ":", 0) == 0 || c == kind) out.push_back(c);
    return out;
  }
  void clear_calls() {
    std::lock_guard g(mu_);
    calls_.clear();
  }
  bool held() const {
    std::lock_guard g(mu_);
    return held_;
  }
  std::vector<qv::platform::NotifierSetup> setups() const {
    std::lock_guard g(mu_);
    return setups_;
  }

  // ---- Desktop ----
  std::optional<std::filesystem::path> executable() override {
    std::lock_guard g(mu_);
    if (bundled) return "/opt/Quorvel.app/Contents/MacOS/quorvel";
    return "/home/dev/quorvel/build/quorvel";
  }
  std::unique_ptr<qv::platform::Notifier> make_notifier(qv::platform::NotifierSetup setup) override;
  std::unique_ptr<qv::platform::KeepAwake> make_keep_awake(const std::string& reason) override;
  qv::platform::CallStatus set_badge(std::uint64_t count) override {
    std::lock_guard g(mu_);
    calls_.push_back("badge:" + std::to_string(count));
    if (badge_error) return *badge_error;
    return {};
  }
  qv::platform::LoginStatus login_status() override {
    std::lock_guard g(mu_);
    return login;
  }
  qv::platform::Outcome<qv::platform::LoginStatus, qv::platform::LoginError> set_login_item(bool on) override {
    std::lock_guard g(mu_);
    calls_.push_back(on ? "login:on" : "login:off");
    if (login_answer) {
      if (*login_answer) login = login_answer->value();
      return *login_answer;
    }
    login = on ? qv::platform::LoginStatus::Enabled : qv::platform::LoginStatus::NotRegistered;
    return login;
  }
  bool open_login_settings() override {
    std::lock_guard g(mu_);
    calls_.push_back("login-settings");
    return login_settings;
  }
  qv::platform::CallStatus set_progress(std::optional<double> fraction) override {
    std::lock_guard g(mu_);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", fraction.value_or(0));
    calls_.push_back(fraction ? std::string("progress:") + buf : std::string("progress:none"));
    return {};
  }

 private:
  friend class FakeNotifier;
  friend class FakeKeepAwake;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<qv::platform::NotifierSetup> setups_;
  bool held_ = false;
};

class FakeNotifier : public qv::platform::Notifier {
 public:
  explicit FakeNotifier(FakeDesktop& d) : d_(d) {}
  qv::Result<qv::notify::Delivery> post(const qv::notify::Notice& n) override {
    std::lock_guard g(d_.mu_);
    d_.calls_.push_back("post:" + n.id + ":" + n.body);
    if (d_.post_error) return qv::Err{*d_.post_error};
    return qv::notify::Delivery::Sent;
  }
  void clear(const std::string& id) override {
    std::lock_guard g(d_.mu_);
    d_.calls_.push_back("clear:" + id);
  }

 private:
  FakeDesktop& d_;
};

class FakeKeepAwake : public qv::platform::KeepAwake {
 public:
  explicit FakeKeepAwake(FakeDesktop& d) : d_(d) {}
  ~FakeKeepAwake() override {
    std::lock_guard g(d_.mu_);
    if (d_.held_) d_.calls_.push_back("release");
    d_.held_ = false;
  }
  qv::platform::CallStatus set(bool on) override {
    std::lock_guard g(d_.mu_);
    if (on == d_.held_) return {};
    d_.calls_.push_back(on ? "take" : "release");
    if (on) {
      if (d_.take_error) return *d_.take_error;
      d_.held_ = true;
      return {};
    }
    d_.held_ = false;
    if (d_.release_error) return *d_.release_error;
    return {};
  }
  bool held() const override {
    std::lock_guard g(d_.mu_);
    return d_.held_;
  }

 private:
  FakeDesktop& d_;
};

inline std::unique_ptr<qv::platform::Notifier> FakeDesktop::make_notifier(qv::platform::NotifierSetup setup) {
  {
    std::lock_guard g(mu_);
    setups_.push_back(setup);
  }
  return std::make_unique<FakeNotifier>(*this);
}

inline std::unique_ptr<qv::platform::KeepAwake> FakeDesktop::make_keep_awake(const std::string&) {
  return std::make_unique<FakeKeepAwake>(*this);
}

}  // namespace qvtest
