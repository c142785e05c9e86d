#pragma once

#include <functional>
#include <memory>

#include "app/menu.h"
#include "core/base/result.h"
#include "platform/platform.h"

namespace qv {

// The window shell the application runs on: builds it with the hooks and runs its event loop.
using Backend = std::function<platform::Outcome<int, platform::BuildError>(platform::Hooks)>;

struct Shared;

// What users and the log are told of a window or a build that failed.
std::string window_error_text(const platform::WindowError& e);
std::string build_error_text(const platform::BuildError& e);

// What the menu's entries (and the status area's, which are the menu's) do, all of it lent by the
// composition root.
menu::Actions menu_actions(const std::shared_ptr<Shared>& sh);

// The whole life of the process on the main thread; returns the exit status. `sh` is the
// process's state record (a new one when null; tests pass their own to look at it).
int run(const Backend& backend, std::shared_ptr<Shared> sh = nullptr);

}  // namespace qv
