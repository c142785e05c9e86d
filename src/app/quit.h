#pragma once
// Quit: confirmation while tasks run, graceful gateway stop, exit handling.
#include <memory>
#include <optional>

#include "app/shared.h"
#include "platform/platform.h"

namespace qv {

// Starts the quit sequence unless one is already running. Returns at once.
void begin_quit(platform::App& app, const std::shared_ptr<Shared>& sh);

// The desktop session is ending: quit without asking; a question already open counts as answered.
void end_of_session(platform::App& app, const std::shared_ptr<Shared>& sh, platform::SessionEnd why);

// Run-loop exit request; returns true to prevent the exit.
bool on_exit_requested(platform::App& app, const std::shared_ptr<Shared>& sh, std::optional<int> code);

// The event loop is ending: last clean-up (sink, gateway).
void on_exit(platform::App& app, Shared& sh);

}  // namespace qv
