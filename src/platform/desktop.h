#pragma once
// Desktop services of the resident hub: system notifications, the launcher badge, the status-area
// item and the keep-awake inhibitor. No GTK type appears here; the backend lives in gtk/ (one file
// per service), the in-memory one for tests in tests/support/.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub/notify.h"
#include "core/base/result.h"

namespace qv::platform {

using LogFn = std::function<void(std::string_view line)>;

// Posts and clears system notifications. Callable from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<notify::Delivery> post(const notify::Notice& notice) = 0;
  // Removes the shown notification of that identifier, if any.
  virtual void clear(const std::string& id) = 0;
};

// Holds off idle system sleep; one inhibitor at most. Used under its owner's lock.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;  // releases a held inhibitor, ignoring errors
  virtual Status set(bool on) = 0;
  virtual bool held() const = 0;
};

struct NotifierSetup {
  std::shared_ptr<std::atomic<bool>> window_front;  // the main window is focused and visible
  std::function<void()> click;                      // brings the main window forward; any thread
  LogFn log;                                        // the notifier's lines
};

// An entry of the status-area item's menu.
struct StatusEntry {
  std::string id;     // sent to StatusSetup::chosen
  std::string label;
  bool enabled = true;
};

struct StatusSetup {
  std::vector<StatusEntry> menu;
  std::function<void(const std::string& id)> chosen;  // a menu entry; on the main thread
  std::function<void()> activate;                     // the icon itself was clicked; on the main thread
  std::string tooltip_title, tooltip_text;            // until set_tooltip says otherwise
  LogFn log;
};

// The item in the desktop's status area (tray): the product icon, a tooltip and a small menu.
// Callable from any thread.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void set_tooltip(const std::string& title, const std::string& text) = 0;
};

// The open-at-login registration as the shell sees it.
enum class LoginStatus { Enabled, NotRegistered, RequiresApproval, NotFound, Unsupported };
// The variant's name, as log lines write it.
inline std::string_view login_status_name(LoginStatus s) {
  switch (s) {
    case LoginStatus::Enabled: return "Enabled";
    case LoginStatus::NotRegistered: return "NotRegistered";
    case LoginStatus::RequiresApproval: return "RequiresApproval";
    case LoginStatus::NotFound: return "NotFound";
    case LoginStatus::Unsupported: return "Unsupported";
  }
  return "NotFound";
}

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Outside an application bundle: one log line and no notifier.
  virtual std::unique_ptr<Notifier> make_notifier(NotifierSetup setup) = 0;
  virtual std::unique_ptr<KeepAwake> make_keep_awake() = 0;
  // The launcher badge; 0 removes it.
  virtual Status set_badge(std::uint64_t count) = 0;
  // The login item of this copy of the application. Callable from any thread.
  virtual LoginStatus login_status() = 0;
  // Registers (on) or removes (off) it; the status afterwards, or a text for the user.
  virtual Result<LoginStatus> set_login_item(bool on) = 0;
  // Shows the desktop's page where waiting login items are approved; false when there is none.
  virtual bool open_login_settings() = 0;
  // A progress bar on the launcher entry: a fraction from 0 to 1; nullopt removes it.
  virtual Status set_progress(std::optional<double> fraction) = 0;
  // The status-area item; nullptr where the desktop has none to offer (it may still show it later,
  // when a status area appears).
  virtual std::unique_ptr<StatusItem> make_status_item(StatusSetup setup) {
    (void)setup;
    return nullptr;
  }
};

// True when `exe` lies in "<name>.app/Contents/MacOS" (the installed layout keeps the bundle shape
// on every platform).
bool in_app_bundle(const std::filesystem::path& exe);
// The same for the running executable; false when its path cannot be read.
bool in_app_bundle();

// ---- the login item as an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<app id>.desktop) ----

struct Autostart {
  std::filesystem::path file;  // the entry
  std::filesystem::path exe;   // the executable it must start
  std::string app_id, name;
};
// Enabled: the entry is ours, starts `exe` and is not switched off (Hidden=true,
// X-GNOME-Autostart-enabled=false: NotRegistered); NotRegistered: no entry; NotFound: an entry
// that cannot be read or starts another program.
LoginStatus autostart_status(const Autostart& a);
// Writes the entry (through a ".tmp" sibling and a rename) or removes it; then the status.
Result<LoginStatus> write_autostart(const Autostart& a, bool on);
// The registration itself, where support is already established: on Linux there is no system
// version to check, so whether the login item is supported is the bundle test alone.
Result<LoginStatus> guarded_set_login_item(const Autostart& a, bool on);
// `path` as the only argument of a desktop entry's Exec key (quoted and escaped by the desktop
// entry rules, then as a key-file string); an error when no entry can name it.
Result<std::string> desktop_exec_value(const std::string& path);
// The arguments of an Exec value as read from a key file (key-file escapes already undone);
// nullopt when the rules do not allow it.
std::optional<std::vector<std::string>> desktop_exec_argv(std::string_view value);

}  // namespace qv::platform
