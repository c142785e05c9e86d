#pragma once
// The main window as the rest of the shell sees it, before and after it exists. The gateway
// starts while the window is still being made, so what the window should show (the splash
// page's status, the title) waits here and is applied when the window is adopted; afterwards it is
// applied at once. A web process that crashed comes back on the splash page with the status it
// showed, buttons and all.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qv {

class MainWindow {
 public:
  // Puts a status on the splash page through its address's fragment. An error is shown even while
  // the window is hidden. Any thread.
  void set_status(std::string_view kind, std::string_view msg);
  // Sets the window title, or keeps it for the window when there is none yet.
  void set_title(const std::string& title);

  // The page a new window starts on: the splash page with the latest status already in it.
  std::string start_path(std::string_view asset_path) const;
  // The new window and the address it started on (`start_path`'s answer): a status or title that
  // came after that was read is applied now.
  void adopt(std::shared_ptr<platform::Window> win, std::string_view started_on);

  // The window's web process crashed: back to the splash page, with its current status.
  void recover_after_crash();

  // The splash page's address without a fragment, once a window was adopted.
  std::optional<std::string> splash_url() const;

  // ---- a hidden window's page released (hibernation) ----
  // Asks the window to release its page; nullopt when there is no window or no answer came.
  std::optional<platform::Window::Release> release();
  // Where a released page comes back: the console when it is published (the gateway runs, so the
  // splash page has nothing to add), else the splash page with its current status.
  std::string wake_url(const std::optional<std::string>& console) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::Window> win_;
  std::optional<std::string> url_;       // the splash page's address (no fragment)
  std::optional<std::string> fragment_;  // the latest status
  std::optional<std::string> title_;
};

}  // namespace qv
