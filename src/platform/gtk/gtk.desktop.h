#pragma once
// Internals of the desktop services on GDBus: notifications, the launcher badge, the keep-awake
// inhibitor. Nothing outside src/platform/gtk includes this.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace qv::platform::gtk {

// The failed call `call` with GLib's error (none: no words, code 0).
CallError call_error(std::string call, const GError* e);
// `values` and then the error's message and code, as a service event carries them.
std::vector<std::string> with_error(std::vector<std::string> values, const GError* e);

// Who we are to the desktop (the application's hooks say): the application id names the desktop
// entry, the badge's launcher entry and the icon.
using Identity = platform::Identity;

// org.freedesktop.Notifications. Answers from the server arrive on the main context of the thread
// that created the notifier (the application's main loop).
class Notifier final : public platform::Notifier {
 public:
  // Starts asking the server about itself; posts wait until it answers.
  static std::unique_ptr<Notifier> create(NotifierSetup setup, Identity id);
  ~Notifier() override;
  Result<notify::Delivery> post(const notify::Notice& notice) override;
  void clear(const std::string& id) override;

  struct State;

 private:
  explicit Notifier(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// The status-area item: an org.kde.StatusNotifierItem object on the session bus with its menu on
// com.canonical.dbusmenu (libdbusmenu-glib), registered with the StatusNotifierWatcher whenever
// one runs. `icon_name` names the product icon in the theme (empty: only the packed artwork is
// offered). Create it on the thread whose main context runs the application's loop.
class StatusItem final : public platform::StatusItem {
 public:
  static std::unique_ptr<StatusItem> create(StatusSetup setup, Identity id, std::string icon_name);
  ~StatusItem() override;
  void set_tooltip(const std::string& title, const std::string& text) override;

  struct State;

 private:
  explicit StatusItem(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// An inhibitor of idle system sleep: the desktop portal's Inhibit or the session manager's, with
// the suspend flag; logind's "idle" inhibitor when neither answers. All of them end with the
// process (the bus name or the descriptor goes with it).
class KeepAwake final : public platform::KeepAwake {
 public:
  KeepAwake(Identity id, std::string reason) : id_(std::move(id)), reason_(std::move(reason)) {}
  ~KeepAwake() override;
  CallStatus set(bool on) override;
  bool held() const override { return kind_ != Kind::None; }

 private:
  enum class Kind { None, Portal, Session, Logind };
  CallStatus take();
  CallStatus release();
  Identity id_;
  std::string reason_;
  Kind kind_ = Kind::None;
  std::string portal_handle_;
  std::uint32_t cookie_ = 0;
  int fd_ = -1;
};

// The com.canonical.Unity.LauncherEntry Update signal for application://<app id>.desktop on the
// session bus.
CallStatus set_badge(const Identity& id, std::uint64_t count);
// The launcher entry's progress bar on the same signal: a fraction from 0 to 1, or none.
CallStatus set_progress(const Identity& id, std::optional<double> fraction);

// The running executable (gtk.login.cpp): /proc/self/exe, the file now at its path after an update
// replaced it.
std::optional<std::filesystem::path> running_executable();
// This copy's login item (gtk.login.cpp): its autostart entry, whichever way the copy was installed
// (whether to offer it is the application's decision).
LoginStatus login_status(const Identity& id);
Outcome<LoginStatus, LoginError> set_login_item(const Identity& id, bool on);

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(Identity id) : id_(std::move(id)) {}
  std::optional<std::filesystem::path> executable() override { return running_executable(); }
  std::unique_ptr<platform::Notifier> make_notifier(NotifierSetup setup) override;
  std::unique_ptr<platform::KeepAwake> make_keep_awake(const std::string& reason) override;
  CallStatus set_badge(std::uint64_t count) override;
  LoginStatus login_status() override { return gtk::login_status(id_); }
  Outcome<LoginStatus, LoginError> set_login_item(bool on) override { return gtk::set_login_item(id_, on); }
  // A plain autostart entry never waits for approval, and desktops have no page for it.
  bool open_login_settings() override { return false; }
  CallStatus set_progress(std::optional<double> fraction) override;
  std::unique_ptr<platform::StatusItem> make_status_item(StatusSetup setup) override;

 private:
  Identity id_;
};

}  // namespace qv::platform::gtk
