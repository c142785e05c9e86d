#pragma once
// Web content policy of the main window: the navigation veto and the guard script.
#include <string>
#include <string_view>

#include "app/shared.h"

namespace qv {

// The script injected at the start of every top-level page of the main window: it removes the
// page-level ways back into the history (context menu, keyboard shortcuts, mouse side buttons).
std::string_view guard_script();

// Every navigation of the main window's top-level frame: the address against the allow-list, with
// the console port known at this moment.
bool navigation_veto(const Shared& sh, std::string_view url);

}  // namespace qv
