#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/early_start.h"
#include "app/shared.h"
#include "app/wind_down.h"
#include "core/base/shelllog.h"
#include "core/base/texts.h"
#include "core/hosting/guardian.h"
#include "platform/platform.h"
#include "qv_config.h"
#include "start/instance.h"
#include "start/window_stage.h"

namespace {

// Takes a variable out of the environment; its value, or "".
std::string take_env(const char* name) {
  const char* v = std::getenv(name);
  std::string out = v ? v : "";
  if (v) unsetenv(name);
  return out;
}

[[noreturn]] void leave(int code) {
  // Background threads (supervisor, output pumps) may still be running; end the process here
  // rather than racing them through static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main() {
  // Before any thread: the guardian is a plain fork of this process, and the environment is
  // changed only while nothing else can read it (the bus connection's worker is the first thread).
  qv::guardian::start();
  // The launcher's token under either name: ours to hand on, not the gateway's to inherit.
  qv::platform::Launch launch;
  launch.activation_token = take_env("XDG_ACTIVATION_TOKEN");
  launch.startup_id = take_env("DESKTOP_STARTUP_ID");
  // Software rendering without the compositing path starts faster and holds less memory on
  // machines without a GPU; a user's own setting wins.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  // A copy that runs already shows its window; this one ends without loading GTK. One that owns
  // the name but has not exported its actions yet may still be loading its window stage.
  const std::string app_id(qv::config::identifier);
  auto role = qv::start::claim(app_id);
  if (role == qv::start::Role::Secondary) {
    if (qv::start::ask_primary_to_show(app_id, launch, std::chrono::seconds(5)) != qv::start::HandOver::NowPrimary) {
      leave(0);
    }
    role = qv::start::Role::Primary;
  }

  auto sh = std::make_shared<qv::Shared>();
  sh->log.set(qv::ShellLog(qv::data_dir()));
  // Only the copy that owns the name may start a gateway (and stop a stray one) before the
  // window stage: without a bus, that is decided there.
  if (role == qv::start::Role::Primary) qv::start_gateway_early(sh);

  auto stage = qv::start::load_window_stage();
  if (!stage) {
    std::fprintf(stderr, "%s: %s\n", qv::texts::app::kBuildFailed, stage.error().c_str());
    qv::wind_down(*sh, qv::WindDownReason::Exit);
    leave(1);
  }
  const auto run_window = stage.value();
  leave(qv::run([run_window, launch](qv::platform::Hooks hooks) { return run_window(std::move(hooks), launch); }, sh));
}
