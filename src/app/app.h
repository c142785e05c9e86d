#pragma once

#include <functional>

#include "core/base/result.h"
#include "platform/platform.h"

namespace qv {

// The window shell the application runs on: builds it with the hooks and runs its event loop.
using Backend = std::function<Result<int>(platform::Hooks)>;

// The whole life of the process on the main thread; returns the exit status.
int run(const Backend& backend);

}  // namespace qv
