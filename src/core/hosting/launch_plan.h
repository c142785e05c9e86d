#pragma once
// The gateway's launch plan: where node and the gateway script are, and what one start runs.
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/env.h"
#include "core/base/process.h"
#include "core/base/result.h"

namespace qv::gateway {

struct Runtime {
  std::filesystem::path node;
  std::filesystem::path script;
  std::filesystem::path data_dir;
  std::string version;
  std::string tag = {};  // the guardian's tag that the gateway and all it starts carry ("": none)
};

struct LayoutInputs {
  std::string version;                                 // the compiled-in package version
  std::filesystem::path data_dir;                      // qv::data_dir()
  std::optional<std::filesystem::path> exe;            // nullopt: lookup failed, see exe_error
  std::string exe_error;                               // the OS text when exe is nullopt
  std::optional<std::filesystem::path> resource_dir;   // the platform's resource directory, if any
  std::string tag = {};                                // guardian::tag(), passed on in Runtime
};

// The resource directory of an executable in the installed layout: "<x>/Contents/MacOS/<exe>" has
// "<x>/Contents/Resources"; nothing elsewhere. `exe` is the real path (/proc/self/exe).
std::optional<std::filesystem::path> bundle_resource_dir(const std::filesystem::path& exe);

// Development layout when QV_DEV_ROOT is set (any value), installed layout otherwise.
Result<Runtime> resolve_runtime(const LayoutInputs& in, const EnvLookup& env);

// What one start runs: node, the 14 arguments, the environment pairs, the working directory, three pipes,
// own process group.
process::Command command_for(const Runtime& rt, const EnvLookup& env);

}  // namespace qv::gateway
