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
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/hub/notify.h"
#include "platform/platform.h"

namespace qv::platform {

using LogFn = std::function<void(std::string_view line)>;

// A call to a desktop service that failed: the call, the system's words, and GLib's error code
// where there is one.
struct CallError {
  std::string call;
  std::string message;
  std::optional<int> code;
};
// Done, or the call that failed.
using CallStatus = Outcome<std::monostate, CallError>;

// Something a desktop service has to tell the log: what happened and its values, in order (a
// GLib error as two values: its message and its code). The application words the line.
struct ServiceEvent {
  enum class Code {
    // the notifier
    NotifierServer,         // server name, version, vendor, protocol version, capabilities
    NotifierAuthError,      // error message, error code
    NotifierAuthorized,
    NotifierNotAuthorized,
    NotifierDropped,        // how many waiting notices
    NotifierQueued,         // notice id
    NotifierAccepted,       // notice id
    NotifierRejected,       // notice id, error message, error code
    NotifierClicked,        // notice id
    NotifierNoServer,
    NotifierServerAppeared, // the server's bus name
    NotifierServerGone,
    // the status-area item
    StatusNoBus,            // error message, error code
    StatusNoWatcher,
    StatusWatcherGone,
    StatusRegistered,       // the watcher's bus name
    StatusRegisterFailed,   // error message, error code
    StatusActivated,
  };
  Code code = Code::NotifierNoServer;
  std::vector<std::string> values;
};
using ReportFn = std::function<void(const ServiceEvent& event)>;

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
  virtual CallStatus set(bool on) = 0;
  virtual bool held() const = 0;
};

struct NotifierSetup {
  std::shared_ptr<std::atomic<bool>> window_front;  // the main window is focused and visible
  std::function<void()> click;                      // brings the main window forward; any thread
  ReportFn report;                                  // what the notifier has to tell the log
  std::string open_label;                           // the label of a notification's click action
  std::string refused;                              // what a post answers once notifications are refused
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
  ReportFn report;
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

// Why the login item could not be changed.
struct LoginError {
  enum class Code {
    NoExecutable,  // the running executable's path cannot be read; path: where it was asked
    Unnameable,    // no desktop entry can name the executable; path: the executable
    WriteFailed,   // path: the entry; detail: the system's reason
    RemoveFailed,  // path: the entry; detail: the system's reason
  };
  Code code = Code::WriteFailed;
  std::string path;
  std::string detail;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The running executable of this copy (after an update replaced it: the file now at its path);
  // nullopt when it cannot be read.
  virtual std::optional<std::filesystem::path> executable() = 0;
  virtual std::unique_ptr<Notifier> make_notifier(NotifierSetup setup) = 0;
  // `reason` is what the desktop shows as the cause of the held-off sleep.
  virtual std::unique_ptr<KeepAwake> make_keep_awake(const std::string& reason) = 0;
  // The launcher badge; 0 removes it.
  virtual CallStatus set_badge(std::uint64_t count) = 0;
  // The login item of this copy of the application. Callable from any thread.
  virtual LoginStatus login_status() = 0;
  // Registers (on) or removes (off) it; the status afterwards, or why it could not.
  virtual Outcome<LoginStatus, LoginError> set_login_item(bool on) = 0;
  // Shows the desktop's page where waiting login items are approved; false when there is none.
  virtual bool open_login_settings() = 0;
  // A progress bar on the launcher entry: a fraction from 0 to 1; nullopt removes it.
  virtual CallStatus set_progress(std::optional<double> fraction) = 0;
  // The status-area item; nullptr where the desktop has none to offer (it may still show it later,
  // when a status area appears).
  virtual std::unique_ptr<StatusItem> make_status_item(StatusSetup setup) {
    (void)setup;
    return nullptr;
  }
};

}  // namespace qv::platform
