#pragma once
#include <memory>

#include "app/shared.h"
#include "platform/platform.h"

namespace qv {

// Starts the supervisor thread unless one is running.
void start_gateway(platform::App& app, const std::shared_ptr<Shared>& sh);

// The supervisor's whole run: Docker gate, start, readiness, hand-over, watch, restarts.
void supervise(platform::App& app, const std::shared_ptr<Shared>& sh);

}  // namespace qv
