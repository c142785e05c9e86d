#include "start/window_stage.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include "core/base/process.h"
#include "core/base/texts.h"

namespace qv::start {

Result<platform::RunWindowStage> load_window_stage() {
  auto exe = process::current_exe();
  if (!exe) return Err{fmt::format(fmt::runtime(texts::app::kWindowStageFailed), platform::kWindowStageFile, exe.error())};
  const auto file = exe.value().parent_path() / platform::kWindowStageFile;
  // Bound at once, so that a library that does not fit fails here and not in the middle of a run;
  // local, so that its symbols never stand in for anyone else's.
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* why = nullptr;
  if (lib) {
    using Entry = platform::RunWindowStage (*)();
    if (auto entry = reinterpret_cast<Entry>(dlsym(lib, platform::kWindowStageEntry))) return entry();
  }
  why = dlerror();
  return Err{fmt::format(fmt::runtime(texts::app::kWindowStageFailed), file.string(), why ? why : "")};
}

}  // namespace qv::start
