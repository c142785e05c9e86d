#pragma once
// Desktop services of the resident hub: system notifications, the launcher badge and the
// keep-awake inhibitor. No GTK type appears here; the backend lives in gtk/ (one file per
// service), the in-memory one for tests in tests/support/.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/notify.h"
#include "core/result.h"

namespace qv::platform {

using LogFn = std::function<void(std::string_view line)>;

// Posts and clears system notifications. Callable from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status post(const notify::Notice& notice) = 0;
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

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Outside an application bundle: one log line and no notifier.
  virtual std::unique_ptr<Notifier> make_notifier(NotifierSetup setup) = 0;
  virtual std::unique_ptr<KeepAwake> make_keep_awake() = 0;
  // The launcher badge; 0 removes it.
  virtual Status set_badge(std::uint64_t count) = 0;
  // A progress bar on the launcher entry: a fraction from 0 to 1; nullopt removes it.
  virtual Status set_progress(std::optional<double> fraction) = 0;
};

// True when `exe` lies in "<name>.app/Contents/MacOS" (the installed layout keeps the bundle shape
// on every platform).
bool in_app_bundle(const std::filesystem::path& exe);
// The same for the running executable; false when its path cannot be read.
bool in_app_bundle();

}  // namespace qv::platform
