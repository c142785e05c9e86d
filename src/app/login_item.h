#pragma once
// "登录时自动打开": the menu's check entry follows the desktop's login item, which is the only
// truth; a click changes it on a thread of its own (it may show dialogs).
#include "platform/platform.h"

namespace qv {

// Re-reads the status and sets the menu's check mark (checked exactly when Enabled).
void refresh_login_check(platform::App& app);

// The menu click: runs the toggle on a new thread and returns at once.
void toggle_login_item(platform::App& app);
// The toggle itself, on the calling thread (blocking dialogs).
void run_login_toggle(platform::App& app);

}  // namespace qv
