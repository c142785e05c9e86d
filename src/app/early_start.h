#pragma once
// The gateway's start before the window stage is loaded. The first stage of the executable (no
// GTK, no WebKit) runs the supervisor's first attempt up to the spawn on a thread of its own while
// the window stage loads; the supervisor then takes that attempt over instead of starting its own.
// When Docker's probe says the wizard is to be shown, the step ends there: the wizard needs the
// window, and the supervisor's gate starts from that probe (a hanging Docker is waited for once).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/base/process.h"
#include "core/base/result.h"
#include "core/hosting/docker.h"
#include "core/hosting/launch_plan.h"

namespace qv {

struct Shared;

// What the early step did; the supervisor writes the log lines of these steps when it takes over,
// so shell.log reads as if it had done them itself.
struct EarlyStart {
  std::optional<std::string> prefs_error;       // the Docker choice's file could not be read
  std::optional<docker::DockerState> probed;    // the one probe, when the wizard was enabled
  // The probe said Docker is not there: nothing more was done, the wizard is the supervisor's,
  // whose gate starts from this probe instead of waiting for another one.
  bool at_gate = false;
  gateway::Runtime runtime;
  std::optional<pid_t> stray;                   // a gateway of an earlier run that was stopped
  // The child, or why it could not be started. The console owner's start mark is held for it
  // (`Console::begin_start`); whoever takes the record ends that mark.
  std::optional<Result<process::Child>> spawned;
};

// The early step's one record: begun (or not), running, then done with its result.
class EarlyStartSlot {
 public:
  // Marks the step as under way; false when one was begun already.
  bool begin();
  // Stores the result (nothing: the step declined and started nothing) and wakes the waiters.
  void finish(std::optional<EarlyStart> result);
  // Waits for a step under way to finish and takes its result; nothing when no step was begun, it
  // declined, or another caller took it. The taker owns the child and the start mark.
  std::optional<EarlyStart> take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool begun_ = false;
  bool running_ = false;
  std::optional<EarlyStart> result_;
};

// What the runtime's resolution is given, on the early step and on every attempt of the supervisor.
gateway::LayoutInputs layout_inputs(const EnvLookup& env, std::optional<std::filesystem::path> resource_dir);

// Begins the early step on a thread of its own (the shell log must be set on `sh` already).
void start_gateway_early(const std::shared_ptr<Shared>& sh);

}  // namespace qv
