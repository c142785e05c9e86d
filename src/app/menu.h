#pragma once
// The application menu: what it holds (`menu::spec`), building and installing it, and what its
// entries do (`menu::on_event`). The platform only builds the description and reports choices.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "platform/platform.h"

namespace qv::menu {

using Top = platform::MenuTop;

// Everything the menu's entries do, lent by the composition root. An empty check_updates leaves
// its entry greyed out.
struct Actions {
  std::function<void(platform::App&)> check_updates;  // "检查更新…"
  std::function<void(platform::App&)> toggle_login;   // "登录时自动打开"
  std::function<void(platform::App&)> quit;           // the quit sequence
  std::function<void(platform::App&)> open_logs;      // the logs folder
  std::function<void(platform::App&)> show;           // the main window (the status area's entry)
  std::function<void(std::string_view)> log;          // the shell log
};

// The menu bar; the login-item entry only when the login item is supported.
std::vector<Top> spec(bool login_supported);

struct Built {
  std::shared_ptr<platform::MenuCheck> login_item;  // null when the menu has no such entry
};
// What the log is told of a menu bar the platform could not install.
std::string error_text(const platform::MenuError& e);

// Builds `tops` and installs it as the application menu, the login item checked as given.
Result<Built> build(platform::App& app, std::vector<Top> tops, bool login_checked, const Actions& actions);

// A menu entry of ours was chosen. Main thread.
void on_event(platform::App& app, const Actions& actions, const std::string& id);

// Opens one of the menu's fixed https addresses with the desktop's browser; anything else is a
// programming error (thrown).
void open_link(platform::App& app, const Actions& actions, const std::string& url);

}  // namespace qv::menu
