#include "app/supervisor.h"

#include <fmt/format.h>

#include <thread>

#include "app/early_start.h"
#include "app/log.h"
#include "app/splash.h"
#include "app/threads.h"
#include "app/window.h"
#include "core/hosting/docker.h"
#include "core/hosting/guardian.h"
#include "core/base/texts.h"
#include "core/hosting/launch_plan.h"
#include "core/hosting/output.h"
#include "core/hosting/leftovers.h"
#include "core/hosting/http.h"
#include "core/hosting/readiness.h"
#include "core/hosting/launch_args.h"
#include "core/hub/overview.h"
#include "core/web/url.h"
#include "qv_config.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyLimit = 45s;
constexpr auto kFailedGrace = 2s;
constexpr auto kQuitGrace = 15s;  // what the quit sequence gives a ready gateway
constexpr auto kHandoverWait = 2s;
// How often the watch looks where the kernel cannot wake it at the child's end, and the longest
// it sleeps where it can (a record a stop took from under it is seen by then at the latest).
constexpr auto kWatchInterval = 500ms;
constexpr auto kWatchLimit = 30s;
constexpr auto kRestartWindow = 60s;
constexpr std::size_t kToleratedEnds = 3;

// Waits for Docker or for the user's decision. False when the shell is quitting. `probed`: a probe
// made already (by the first stage), which stands for the first one.
bool docker_gate(platform::App& app, const std::shared_ptr<Shared>& sh, const EnvLookup& env,
                 std::optional<docker::DockerState> probed) {
  const auto dir = data_dir(env);
  const auto prefs = docker::read_prefs(dir);
  if (!prefs) trace(*sh, fmt::format(fmt::runtime(texts::docker::kLogPrefsUnusable), prefs.error()));
  if (!docker::wizard_enabled(prefs && prefs.value(), env)) return true;

  const std::string home = env("HOME").value_or("");
  const std::string search_path = policy::path_with_docker(env("PATH").value_or(""), home);
  auto last_probe = Clock::now() - 60s;  // the first probe runs at once
  std::optional<docker::DockerState> shown;

  for (;;) {
    if (sh->quitting) return false;
    const auto action = sh->docker_action.with([](auto& a) { return std::exchange(a, std::nullopt); });
    if (action == docker::DockerAction::Continue) {
      (void)docker::save_prefs(dir, true);  // losing the memory of the choice must not stop this start
      trace(*sh, texts::docker::kLogContinue);
      return true;
    }
    if (probed || action == docker::DockerAction::Recheck || Clock::now() - last_probe >= 3s) {
      const auto state = probed ? *std::exchange(probed, std::nullopt) : docker::probe(search_path, home, env);
      last_probe = Clock::now();
      sh->docker_state.set(state);
      if (state == docker::DockerState::Ready) {
        if (shown) trace(*sh, texts::docker::kLogReady);
        return true;
      }
      if (!shown || *shown != state) {
        trace(*sh, fmt::format(fmt::runtime(texts::docker::kLogState), docker::log_word(state)));
        set_splash(*sh, "docker", docker::wizard_message(state));
        show_main(app, *sh);
        shown = state;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
}

std::string isolation_word(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// Tells the splash page at once that the address is there; it still fetches it itself.
constexpr const char* kConsoleReadyScript =
    "if(location.protocol==='qvapp:')window.dispatchEvent(new Event('qv-console-ready'));";

// Publishes the console address, then gives the splash page 2 s to fetch it itself before
// navigating natively. The lock state is fetched here, once, so that the page's question is
// answered without a network request on the main thread.
void hand_over(platform::App& app, Shared& sh, std::uint16_t port) {
  const bool lock = gateway::lock_enabled(port);
  if (!sh.console.publish(lock)) return;
  // A window still being created asks for the address as soon as its splash page runs.
  if (auto win = app.window("main")) win->eval(kConsoleReadyScript);
  if (sh.console.wait_served(kHandoverWait, [&] { return sh.quitting.load(); })) {
    trace(sh, texts::shell::kHandoverServed);
    return;
  }
  auto win = app.window("main");
  const auto url = sh.console.address();
  if (win && url && policy::parse_url(*url)) {
    trace(sh, texts::shell::kHandoverNative);
    win->navigate(*url);
  }
}

// Records one unexpected end; returns how many earlier ends lie within the restart window.
std::size_t record_end(Shared& sh) {
  return sh.restart_times.with([](std::vector<Clock::time_point>& times) {
    const auto now = Clock::now();
    std::erase_if(times, [&](auto t) { return now - t >= kRestartWindow; });
    const auto count = times.size();
    times.push_back(now);
    return count;
  });
}

}  // namespace

void start_gateway(platform::App& app, const std::shared_ptr<Shared>& sh) {
  if (sh->supervisor_started.exchange(true)) return;
  platform::App* a = &app;
  spawn_thread(sh, [a, sh] {
    struct Clear {
      Shared& s;
      ~Clear() { s.supervisor_started = false; }
    } clear{*sh};
    supervise(*a, sh);
  });
}

void supervise(platform::App& app, const std::shared_ptr<Shared>& sh) {
  const auto env = process_env();
  const bool selftest = env("QV_DESKTOP_SELFTEST").has_value();
  if (sh->quitting) return;

  // The first attempt may have been run up to the spawn before the window stage was loaded: it is
  // taken over here (waiting for it if it is still under way), with the lines it owes the log.
  bool first = true;
  for (;;) {
    trace(*sh, texts::shell::kSupStart);
    sh->console.starting();
    auto early = std::exchange(first, false) ? sh->early_start.take() : std::nullopt;
    std::optional<docker::DockerState> probed;
    if (early && early->at_gate) probed = std::exchange(early, std::nullopt)->probed;
    if (early) {
      if (early->prefs_error) trace(*sh, fmt::format(fmt::runtime(texts::docker::kLogPrefsUnusable), *early->prefs_error));
      if (early->probed) sh->docker_state.set(*early->probed);
    } else if (!docker_gate(app, sh, env, probed)) {
      return;
    }
    set_splash(*sh, "starting", texts::shell::kStarting);
    trace(*sh, texts::shell::kSupSplashSet);

    auto rt = early ? Result<gateway::Runtime>(early->runtime)
                    : gateway::resolve_runtime(layout_inputs(env, app.resource_dir()), env);
    if (!rt) {
      trace(*sh, fmt::format(fmt::runtime(texts::shell::kSupResolveFailed), rt.error()));
      set_splash(*sh, "error", rt.error());
      return;
    }
    trace(*sh, fmt::format(fmt::runtime(texts::shell::kSupRuntime), rt.value().node.string(), rt.value().script.string()));

    if (auto stray = early ? early->stray : gateway::stop_stray(rt.value().data_dir)) {
      trace(*sh, fmt::format(fmt::runtime(texts::shell::kSupStray), *stray));
    }
    // A quit during the gate or the stray's stop must not meet a new gateway: the check and the
    // mark the stop waits for are one step. An early attempt that got that far holds the mark.
    if (early ? !early->spawned : (sh->quitting || !sh->console.begin_start())) return;
    struct StartUnderWay {
      Console& c;
      ~StartUnderWay() { c.end_start(); }
    };
    auto start = std::make_optional<StartUnderWay>(sh->console);
    auto spawned = early ? std::move(*early->spawned)
                         : gateway::spawn(rt.value(), sh->tail, env, [weak = std::weak_ptr<Shared>(sh)](std::string_view line) {
                             if (auto live = weak.lock()) trace(*live, line);
                           });
    if (!spawned) {
      trace(*sh, fmt::format(fmt::runtime(texts::shell::kSupSpawnFailed), spawned.error()));
      set_splash(*sh, "error", spawned.error());
      return;
    }
    process::Child child = std::move(spawned).value();
    const pid_t pid = child.pid();
    trace(*sh, fmt::format(fmt::runtime(texts::shell::kSupSpawned), pid));

    if (selftest) {
      std::this_thread::sleep_for(1200ms);
      const auto splash = sh->main.splash_url().value_or("");
      probe_ipc(app, rt.value().data_dir, "splash", splash.substr(0, splash.find('#')));
    }

    auto ready = gateway::wait_ready(
        child, rt.value().data_dir, sh->tail, kReadyLimit,
        [&] {
          trace(*sh, texts::shell::kSupUpgrade);
          set_splash(*sh, "starting", texts::shell::kUpgrading);
        },
        [&] { return sh->quitting.load() || sh->console.closed(); });
    if (!ready && (sh->quitting || sh->console.closed())) {
      // The quit sequence waits for this: a gateway that never became ready is stopped like a
      // ready one, so nothing it started outlives the shell.
      trace(*sh, texts::shell::kSupQuitWhileStarting);
      gateway::shutdown(child, kQuitGrace, rt.value().tag);
      return;
    }
    if (!ready) {
      trace(*sh, fmt::format(fmt::runtime(texts::shell::kSupReadyFailed), ready.error()));
      gateway::shutdown(child, kFailedGrace, rt.value().tag);
      set_splash(*sh, "error", ready.error());
      return;
    }

    const auto port = ready.value().port;
    const auto token = ready.value().token;
    if (auto log = sh->log.get()) log->add_secret(token);
    trace(*sh, fmt::format(fmt::runtime(texts::shell::kSupReady), port));
    sh->console.ready(gateway::Running{token, rt.value().data_dir, std::move(child), port, rt.value().tag});
    start.reset();

    std::optional<bool> isolated;
    if (auto ov = gateway::http_get_as(port, "/api/overview", token); ov && ov.value().status == 200) {
      isolated = policy::parse_isolated(ov.value().body);
    }
    sh->main.set_title(isolated == false ? std::string(texts::shell::kTitleNotIsolated) : std::string(config::product_name));
    trace(*sh, fmt::format(fmt::runtime(texts::shell::kSandboxIsolated), isolation_word(isolated)));
    hand_over(app, *sh, port);

    if (selftest) {
      std::this_thread::sleep_for(3500ms);
      probe_ipc(app, rt.value().data_dir, "console", fmt::format("http://127.0.0.1:{}/", port));
    }

    // Watch the child until it ends or the shell quits, asleep in between. A record a stop took
    // is that stop's to finish: cleaning up after it here would kill the gateway inside its
    // graceful window.
    for (;;) {
      const bool ended = process::wait_end(pid, sh->quitting.fd(), kWatchLimit, kWatchInterval);
      if (sh->quitting) return;
      const auto seen = sh->console.watch();
      if (seen == Console::Watch::Taken) return;
      if (seen == Console::Watch::Ended) break;
      // The descriptor says it ended, but the record could not be asked: again after a pause,
      // not in a busy loop.
      if (ended && sh->quitting.wait_for(kWatchInterval)) return;
    }
    // What the ended gateway started and left outside its process group goes with it.
    gateway::end_leftovers(rt.value().tag);
    // Its last lines go into the tail before anything reads it (the error page, the restart).
    (void)gateway::wait_drained(sh->tail, gateway::kDrainLimit);

    if (record_end(*sh) < kToleratedEnds) {
      set_splash(*sh, "starting", texts::shell::kRestarting);
      if (sh->quitting) return;
      continue;
    }
    set_splash(*sh, "error", fmt::format(fmt::runtime(texts::shell::kRepeatedExit), gateway::tail_text(sh->tail)));
    return;
  }
}

}  // namespace qv
