#pragma once
// The application menu: what it holds (`menu::spec`), building and installing it, and what its
// entries do (`menu::on_event`). The platform only builds the description and reports choices.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/platform.h"

namespace qv::menu {

using Top = platform::MenuTop;

// What the composition root lends the menu. An empty action leaves its entry greyed out.
struct Actions {
  std::function<void(platform::App&)> check_updates;  // "检查更新…"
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
void open_link(platform::App& app, const std::string& url);

}  // namespace qv::menu
