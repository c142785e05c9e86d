#pragma once
// Loading the window stage: the GTK + WebKit backend, a library beside the executable.
#include "core/base/result.h"
#include "platform/platform.h"

namespace qv::start {

// Loads the library next to the executable's real path and looks up its entry; the backend's
// run_gtk, or the user-facing reason it could not be had.
Result<platform::RunWindowStage> load_window_stage();

}  // namespace qv::start
