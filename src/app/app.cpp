#include "app/app.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "app/guard.h"
#include "app/log.h"
#include "core/texts.h"
#include "app/quit.h"
#include "app/shared.h"
#include "app/supervisor.h"
#include "app/threads.h"
#include "app/window.h"
#include "core/shelllog.h"
#include "platform/platform.h"
#include "qv_config.h"

namespace qv {
namespace {


constexpr int kWidth = 1180, kHeight = 780;
constexpr int kMinWidth = 720, kMinHeight = 480;

const char* word(bool b) { return b ? "true" : "false"; }

Status setup(platform::App& app, const std::shared_ptr<Shared>& sh) {
  app.set_managed(sh);
  sh->log.set(ShellLog(data_dir()));
  install_panic_hook(sh);

  platform::WindowSpec wspec;
  wspec.label = "main";
  wspec.asset_path = "index.html";
  wspec.title = std::string(config::product_name);
  wspec.width = kWidth;
  wspec.height = kHeight;
  wspec.min_width = kMinWidth;
  wspec.min_height = kMinHeight;
  wspec.init_script = std::string(guard_script());
  wspec.navigation_veto = [sh](const std::string& url) { return navigation_veto(*sh, url); };
  wspec.events = window_events(app, wspec.label, sh->window_front);
  auto created = app.create_window(wspec);
  if (!created) return Err{created.error()};
  auto win = created.value();

  if (auto url = win->url()) sh->splash_url.set(*url);

  if (auto sw = win->disable_swipe_navigation()) {
    trace(*sh, fmt::format(fmt::runtime(texts::app::kSwipeLine), fmt::arg("before", word(sw->before)),
                           fmt::arg("after", word(sw->after))));
  }

  // Seam: the open-at-login status is read here once the login item exists on this desktop.
  // Seam: the application menu is built and installed here (its login-item entry kept in Shared).
  // Seam: the application sink is created here and the resident thread started with it.
  // There is no login item on this desktop yet, so its status is Unsupported.
  trace(*sh, fmt::format(fmt::runtime(texts::app::kSetupLine), fmt::arg("status", "Unsupported")));
  // Seam: the delayed background update check starts here.

  start_gateway(app, sh);
  return {};
}

}  // namespace

int run() {
  auto sh = std::make_shared<Shared>();

  platform::Hooks hooks;
  hooks.setup = [sh](platform::App& app) { return setup(app, sh); };
  hooks.command = [](platform::App& app, const std::string& name) { return handle_command(app, name); };
  hooks.second_instance = [](platform::App& app) { show_main(app); };
  hooks.exit_requested = [sh](platform::App& app, std::optional<int> code) {
    return on_exit_requested(app, sh, code);
  };
  hooks.exit = [sh](platform::App& app) { on_exit(app, *sh); };
  hooks.reopen = [sh](platform::App& app, bool any_visible) {
    trace(*sh, fmt::format(fmt::runtime(texts::app::kReopenLine), fmt::arg("flag", word(any_visible))));
    show_main(app);
  };

  auto status = platform::run_gtk(std::move(hooks));
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", texts::app::kBuildFailed, status.error().c_str());
    return 1;
  }
  return status.value();
}

}  // namespace qv
