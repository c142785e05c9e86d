// The window stage's one entry, looked up by name (platform::kWindowStageEntry) once the first
// stage has loaded the library.
#include "platform/platform.h"

extern "C" __attribute__((visibility("default"))) qv::platform::RunWindowStage qv_window_stage() {
  return &qv::platform::run_gtk;
}
