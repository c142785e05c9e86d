#pragma once
// The main window: bringing it forward, hiding it (leaving full screen first), and its event handler.
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/shared.h"
#include "platform/platform.h"

namespace qv {

// Incremented by every show_main; a waiting hide compares it to see whether the window came back.
extern std::atomic<std::uint64_t> SHOW_EPOCH;
// A hide is waiting for the window to leave full screen.
extern std::atomic<bool> FS_EXIT_PENDING;

// Outcome of the wait for the window to leave full screen.
enum class ExitWait : int { Waiting = 0, Left = 1, TimedOut = 2, Stuck = 3 };
std::string_view exit_wait_name(ExitWait w);

// Shows, unminimizes and focuses the window `main`. Any thread.
void show_main(platform::App& app, const Shared& sh);

// Hides the window, leaving full screen first when needed (the wait runs on its own thread).
// Main thread.
void hide_main(platform::App& app, const std::shared_ptr<Shared>& sh, const std::shared_ptr<platform::Window>& win);

// The native full-screen bit, read on the main thread; undetermined when no answer came within 500 ms.
platform::Tri native_fullscreen(platform::App& app, const std::shared_ptr<platform::Window>& win);

// The event handler of the window labelled `label`: close hides, focus tracks `sh.window_front`,
// and `focus_returned` runs whenever the window gains the focus (a change made outside the shell
// shows when the user comes back).
platform::WindowEvents window_events(platform::App& app, const std::shared_ptr<Shared>& sh, std::string label,
                                     std::function<void()> focus_returned);

}  // namespace qv
