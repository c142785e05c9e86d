#pragma once
#include <filesystem>
#include <string_view>

#include "app/shared.h"
#include "platform/platform.h"

namespace qv {

// Puts a status on the splash page and withdraws the console address until the supervisor
// publishes a new one.
void set_splash(Shared& sh, std::string_view kind, std::string_view msg);

// Self-test: records in logs/selftest.txt whether the page at `page` (an address prefix) in `main`
// can call `ping`; "ipc=UNDETERMINED" when that page did not answer (it never came, or left).
void probe_ipc(platform::App& app, const std::filesystem::path& data_dir, std::string_view label,
               std::string_view page);

}  // namespace qv
