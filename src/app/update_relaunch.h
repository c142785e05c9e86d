#pragma once
// The update flow's steps around the install that need the application: staging the temporary
// directory beside the bundle, and restarting into the new version.
#include <filesystem>
#include <functional>
#include <string_view>
#include <optional>

#include "core/update/install.h"
#include "platform/platform.h"

namespace qv::update_flow {

// Staging for the running executable's bundle (none in a development run), its lines to `log`.
std::optional<Staging> prepare_staging(const std::function<void(std::string_view)>& log);

// Schedules a restart of this executable with this process's arguments once it has ended, then
// asks the application to exit with code 0. Does not come back to the flow.
void relaunch(platform::App& app, const std::function<void(std::string_view)>& log);
// The same for an executable path read before the install: afterwards the running executable's
// own link names the old bundle, which the install has moved away.
void relaunch(platform::App& app, const std::filesystem::path& exe, const std::function<void(std::string_view)>& log);

}  // namespace qv::update_flow
