#pragma once
#include <filesystem>
#include <string_view>

#include "app/shared.h"
#include "platform/platform.h"

namespace qv {

// Puts a status on the splash page through its URL fragment; clears console_port first.
void set_splash(platform::App& app, Shared& sh, std::string_view kind, std::string_view msg);

// The page a new window starts on: the splash page with the latest status already recorded.
std::string splash_start_path(const Shared& sh, std::string_view asset_path);
// Records the new window's splash address; a status or title that came after `started_on` was read
// is applied now.
void adopt_splash_window(Shared& sh, platform::Window& win, std::string_view started_on);
// Sets the window title, or keeps it for the window when there is none yet.
void set_window_title(platform::App& app, Shared& sh, const std::string& title);

// Self-test: records in logs/selftest.txt whether the page at `page` (an address prefix) in `main`
// can call `ping`; "ipc=UNDETERMINED" when that page did not answer (it never came, or left).
void probe_ipc(platform::App& app, const std::filesystem::path& data_dir, std::string_view label,
               std::string_view page);

}  // namespace qv
