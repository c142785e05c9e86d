#include "app/early_start.h"

#include <utility>

#include "app/log.h"
#include "app/shared.h"
#include "app/threads.h"
#include "core/base/shelllog.h"
#include "core/hosting/guardian.h"
#include "core/hosting/launch_args.h"
#include "core/hosting/leftovers.h"
#include "core/hosting/output.h"
#include "qv_config.h"

namespace qv {

bool EarlyStartSlot::begin() {
  std::lock_guard g(mu_);
  if (begun_) return false;
  begun_ = running_ = true;
  return true;
}

void EarlyStartSlot::finish(std::optional<EarlyStart> result) {
  std::lock_guard g(mu_);
  result_ = std::move(result);
  running_ = false;
  cv_.notify_all();
}

std::optional<EarlyStart> EarlyStartSlot::take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !running_; });
  return std::exchange(result_, std::nullopt);
}

gateway::LayoutInputs layout_inputs(const EnvLookup& env, std::optional<std::filesystem::path> resource_dir) {
  gateway::LayoutInputs in;
  in.version = std::string(config::version);
  in.data_dir = data_dir(env);
  if (auto exe = process::current_exe()) {
    in.exe = exe.value();
  } else {
    in.exe_error = exe.error();
  }
  in.resource_dir = std::move(resource_dir);
  in.tag = guardian::tag();
  return in;
}

namespace {

// The supervisor's first attempt up to the spawn, without a word in the log (the supervisor
// writes those lines when it takes over). It stops at the Docker gate when the wizard is to be
// shown, and does nothing when the attempt must be the supervisor's own: the runtime is not
// there, or the shell is quitting already.
std::optional<EarlyStart> early_step(const std::shared_ptr<Shared>& sh) {
  const auto env = process_env();
  if (sh->quitting) return std::nullopt;
  EarlyStart e;
  const auto dir = data_dir(env);
  const auto prefs = docker::read_prefs(dir);
  if (!prefs) e.prefs_error = prefs.error();
  if (docker::wizard_enabled(prefs && prefs.value(), env)) {
    const std::string home = env("HOME").value_or("");
    const auto state = docker::probe(policy::path_with_docker(env("PATH").value_or(""), home), home, env);
    e.probed = state;
    if (state != docker::DockerState::Ready) {
      e.at_gate = true;
      return e;
    }
  }
  std::optional<std::filesystem::path> resources;
  if (auto exe = process::current_exe()) resources = gateway::bundle_resource_dir(exe.value());
  auto rt = gateway::resolve_runtime(layout_inputs(env, std::move(resources)), env);
  if (!rt || sh->quitting) return std::nullopt;
  e.runtime = std::move(rt).value();
  e.stray = gateway::stop_stray(e.runtime.data_dir);
  // Past the stray's stop the attempt is taken over whatever happens next: its line is owed.
  if (sh->quitting || !sh->console.begin_start()) return e;
  e.spawned = gateway::spawn(e.runtime, sh->tail, env, [weak = std::weak_ptr<Shared>(sh)](std::string_view line) {
    if (auto live = weak.lock()) trace(*live, line);
  });
  return e;
}

}  // namespace

void start_gateway_early(const std::shared_ptr<Shared>& sh) {
  if (!sh->early_start.begin()) return;
  spawn_thread(sh, [sh] {
    // Finished however the step ends, so that nobody waits for it forever.
    struct Finish {
      Shared& s;
      std::optional<EarlyStart> out;
      ~Finish() { s.early_start.finish(std::move(out)); }
    } finish{*sh, std::nullopt};
    finish.out = early_step(sh);
  });
}

}  // namespace qv
