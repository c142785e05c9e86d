#pragma once
// "登录时自动打开": the menu's check entry follows the desktop's login item, which is the only
// truth; a click changes it on a thread of its own (it may show dialogs).
#include <memory>
#include <string>

#include "app/shared.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace qv {

// The menu's check entry, absent while the menu has none.
using LoginCheck = Locked<std::shared_ptr<platform::MenuCheck>>;

// The login item's status as the shell treats it: Unsupported outside an application bundle (a
// development run must not register itself to start at login), the desktop's answer otherwise.
platform::LoginStatus login_status(platform::Desktop& desktop);
platform::LoginStatus login_status(platform::App& app);

// What the user and the log are told of a failed change.
std::string login_error_text(const platform::LoginError& e);

// Re-reads the status and sets the check mark (checked exactly when Enabled).
void refresh_login_check(platform::Desktop& desktop, LoginCheck& check);

// The menu click: runs the toggle on a new thread and returns at once.
void toggle_login_item(platform::App& app, const std::shared_ptr<Shared>& sh);
// The toggle itself, on the calling thread (blocking dialogs).
void run_login_toggle(platform::App& app, Shared& sh);

}  // namespace qv
