#pragma once
// Logging and the logs folder, reached through the application handle.
#include <memory>
#include <string_view>

#include "app/shared.h"
#include "platform/platform.h"

namespace qv {

// Writes through the shell log in Shared once start-up has set it; before that through a
// temporary writer for the data directory (no secrets registered).
void trace(const Shared& sh, std::string_view text);

// Creates the logs folder if needed and shows it with the desktop's opener.
void open_logs(platform::App& app);

}  // namespace qv
