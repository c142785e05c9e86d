#pragma once
// The gateway as a process: launch plan, child with output pump, loopback HTTP client, readiness.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/policy.h"
#include "core/process.h"
#include "core/result.h"

namespace qv::gateway {

// ---- launch plan ----

struct Runtime {
  std::filesystem::path node;
  std::filesystem::path script;
  std::filesystem::path data_dir;
  std::string version;
};

struct LayoutInputs {
  std::string version;                                 // the compiled-in package version
  std::filesystem::path data_dir;                      // qv::data_dir()
  std::optional<std::filesystem::path> exe;            // nullopt: lookup failed, see exe_error
  std::string exe_error;                               // the OS text when exe is nullopt
  std::optional<std::filesystem::path> resource_dir;   // the platform's resource directory, if any
};

// Development layout when QV_DEV_ROOT is set (any value), installed layout otherwise.
Result<Runtime> resolve_runtime(const LayoutInputs& in, const EnvLookup& env);

// What one start runs: node, the 14 arguments, the environment pairs, the working directory, three pipes,
// own process group.
process::Command command_for(const Runtime& rt, const EnvLookup& env);

// ---- child and output ----

struct OutputTail {
  static constexpr std::size_t kMaxLines = 30;
  std::mutex mu;
  std::deque<std::string> lines;
};
using Tail = std::shared_ptr<OutputTail>;

// Creates the data and logs directories, rotates logs/gateway.log above 5 MiB, starts the child,
// empties the tail, starts the two pump threads.
Result<process::Child> spawn(const Runtime& rt, const Tail& tail, const EnvLookup& env);

// Copies one stream into gateway.log and the tail until end of stream or a non-UTF-8 line.
void pump(int fd, const std::filesystem::path& log_path, const Tail& tail);

std::string tail_text(const Tail& tail);

// Closes stdin, waits up to `grace` polling every 100 ms, then kills (the group) and reaps.
void shutdown(process::Child& child, std::chrono::milliseconds grace);

// Ends whatever the shell's gateways started and left behind (helpers that left the gateway's
// process group or session): every process carrying this shell's tag.
void end_leftovers();

// A gateway still running for this data directory from an earlier shell (console.json names it,
// it carries a shell's tag and was started with this --data): asked to end, then killed after 3 s
// with everything it started. The pid when there was one.
std::optional<pid_t> stop_stray(const std::filesystem::path& data_dir);

// The ready gateway.
struct Running {
  std::string token;
  std::filesystem::path data_dir;
  process::Child child;
  std::uint16_t port = 0;
};

// ---- loopback HTTP ----

using HttpResult = Result<policy::HttpResponse>;

HttpResult http_get_as(std::uint16_t port, std::string_view path,
                       const std::optional<std::string>& token = std::nullopt,
                       const std::optional<std::string>& client = std::nullopt);

// ---- readiness ----

struct Ready {
  std::uint16_t port = 0;
  std::string token;
};

// `cancelled` (when given) is asked on every poll; when it says so, the wait ends with an error
// and the child is left to the caller.
Result<Ready> wait_ready(process::Child& child, const std::filesystem::path& data_dir, const Tail& tail,
                         std::chrono::milliseconds limit, const std::function<void()>& on_upgrade,
                         const std::function<bool()>& cancelled = {});

std::optional<std::string> reread_token(const std::filesystem::path& data_dir);

bool lock_enabled(std::uint16_t port);

}  // namespace qv::gateway
