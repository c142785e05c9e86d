#pragma once
// The status-area item: the product icon in the desktop's status area, a tooltip with the counts
// behind the badge, and a menu that shows the window, checks for updates or quits through the
// application menu's own handlers. Absent where the desktop has no status area.
#include <memory>
#include <string>
#include <vector>

#include "app/menu.h"
#include "app/shared.h"
#include "core/hub/hub.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace qv::status_area {

// "显示 Quorvel", "检查更新…" (greyed without the update action), "退出".
std::vector<platform::StatusEntry> entries(const menu::Actions& actions);

// An entry was chosen: "show" shows the main window; "check-update" and "quit" are the application
// menu's entries of those names (so the quit asks about running tasks). Main thread.
void on_event(platform::App& app, const menu::Actions& actions, const std::string& id);

// The tooltip's text for the counts.
std::string tooltip(const hub::Counts& counts);

// Creates the item on the main thread, starting with zero counts; nullptr where the desktop offers
// none. Its lines go to the shell log.
std::unique_ptr<platform::StatusItem> create(platform::App& app, const std::shared_ptr<Shared>& sh,
                                             const menu::Actions& actions);

}  // namespace qv::status_area
