#pragma once
// The seven page commands. The bridge reaches this only from top-level embedded pages of `main`.
#include <memory>
#include <optional>
#include <string>

#include "app/shared.h"
#include "platform/platform.h"

namespace qv {

// nullopt: not one of the seven (the bridge answers with its own error).
std::optional<platform::CommandReply> handle_command(platform::App& app, const std::shared_ptr<Shared>& sh,
                                                     const std::string& name);

}  // namespace qv
