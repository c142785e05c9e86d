#include "app/app.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "app/guard.h"
#include "app/log.h"
#include "app/login_item.h"
#include "app/menu.h"
#include "core/texts.h"
#include "app/quit.h"
#include "app/resident.h"
#include "app/shared.h"
#include "app/splash.h"
#include "app/status_area.h"
#include "app/supervisor.h"
#include "app/threads.h"
#include "app/update_faults.h"
#include "app/update_flow.h"
#include "app/window.h"
#include "core/policy.h"
#include "core/shelllog.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "qv_config.h"

namespace qv {
namespace {


constexpr int kWidth = 1180, kHeight = 780;
constexpr int kMinWidth = 720, kMinHeight = 480;

const char* word(bool b) { return b ? "true" : "false"; }

// The application sink (badge, keep-awake, notifications, the status-area item's tooltip) and the
// resident thread that drives it from the ready console's overview. Created here, on the main
// thread, whose loop delivers the notification server's signals and the status area's clicks.
void start_resident(platform::App& app, const std::shared_ptr<Shared>& sh, const menu::Actions& actions) {
  platform::App* a = &app;
  auto sink = AppSink::create(app, sh->window_front, [a] { show_main(*a); },
                              [sh](std::string_view line) { trace(*sh, line); },
                              status_area::create(app, sh, actions));
  sh->sink.set(sink);
  resident::Inputs in{{}, {}, *sh->log.get()};
  in.target = [sh]() -> std::optional<hub::Target> {
    auto t = sh->console.target();
    if (!t) return std::nullopt;
    return hub::Target{t->port, t->token};
  };
  in.reread_token = [sh]() -> std::optional<std::string> {
    // Masked before anything can write it.
    return sh->console.reread_token([&](const std::string& token) {
      if (auto log = sh->log.get()) log->add_secret(token);
    });
  };
  resident::start(std::move(sink), std::move(in), std::shared_ptr<const std::atomic<bool>>(sh, &sh->quitting));
}

// Window events answered by the toolkit: a failing close request keeps the window (the shell
// stays resident either way).
platform::WindowEvents guarded_events(const Shared& sh, platform::WindowEvents ev) {
  const Shared* s = &sh;
  platform::WindowEvents out;
  out.close_requested = [s, f = std::move(ev.close_requested)] { return guarded(*s, true, [&] { return f(); }); };
  out.focus_gained = [s, f = std::move(ev.focus_gained)] { guarded(*s, [&] { f(); }); };
  out.focus_lost = [s, f = std::move(ev.focus_lost)] { guarded(*s, [&] { f(); }); };
  return out;
}

// The login item needs no particular system version here: it is offered everywhere, and a run
// outside an application bundle explains its refusal when the entry is clicked.
constexpr bool kLoginSupported = true;

void install_menu(platform::App& app, const std::shared_ptr<Shared>& sh, const menu::Actions& actions) {
  const bool checked = login_status(app) == platform::LoginStatus::Enabled;
  auto built = menu::build(app, menu::spec(kLoginSupported), checked, actions);
  if (!built) {
    trace(*sh, fmt::format(fmt::runtime(texts::menu::kInstallFailed), built.error()));
    return;
  }
  sh->login_item.set(built.value().login_item);
}

Status setup(platform::App& app, const std::shared_ptr<Shared>& sh, const menu::Actions& actions) {
  app.set_managed(sh);
  sh->log.set(ShellLog(data_dir()));
  install_panic_hook(sh);
  // An interrupted update is cleaned up first (its own thread); then the gateway starts while the
  // window and its web process come up. What it shows before the window exists waits in `splash`.
  update_flow::recover_at_start(sh);
  start_gateway(app, sh);

  platform::WindowSpec wspec;
  wspec.label = "main";
  wspec.asset_path = splash_start_path(*sh, "index.html");
  wspec.title = std::string(config::product_name);
  wspec.width = kWidth;
  wspec.height = kHeight;
  wspec.min_width = kMinWidth;
  wspec.min_height = kMinHeight;
  wspec.init_script = std::string(guard_script());
  // A navigation nobody could decide is refused.
  wspec.navigation_veto = [sh](const std::string& url) {
    return guarded(*sh, false, [&] { return navigation_veto(*sh, url); });
  };
  // The command grant names one window; every other window gets no bridge at all.
  wspec.page_bridge = wspec.label == config::acl_window;
  if (wspec.page_bridge) wspec.command_grant.assign(config::acl_allow.begin(), config::acl_allow.end());
  wspec.lock_down = true;
  wspec.dialog_parent = true;
  // The console's address carries its token: it must exist on disk only in the gateway's token file.
  wspec.no_disk_cache = true;
  wspec.state_unusable = [](const std::filesystem::path& file, const std::string& why) {
    std::fprintf(stderr, "%s\n",
                 fmt::format(fmt::runtime(texts::window::kStateUnusable), policy::utf8_lossy(file.native()), why).c_str());
  };
  wspec.events = guarded_events(*sh, window_events(app, wspec.label, sh->window_front));
  // A crashed web process leaves a blank window: the splash page recovers it (it moves on to the
  // console by itself while the console is published).
  platform::App* a = &app;
  wspec.events.web_process_crashed = [a, sh, label = wspec.label] {
    guarded(*sh, [&] {
      auto win = a->window(label);
      auto url = sh->splash.get().url;
      if (win && url) win->navigate(*url);
    });
  };
  auto created = app.create_window(wspec);
  if (!created) {
    // The shell ends without its window: the gateway already started goes with it.
    on_exit(app, *sh);
    return Err{created.error()};
  }
  auto win = created.value();

  adopt_splash_window(*sh, *win, wspec.asset_path);

  if (auto sw = win->disable_swipe_navigation()) {
    trace(*sh, fmt::format(fmt::runtime(texts::app::kSwipeLine), fmt::arg("before", word(sw->before)),
                           fmt::arg("after", word(sw->after))));
  }

  install_menu(app, sh, actions);
  start_resident(app, sh, actions);
  trace(*sh, fmt::format(fmt::runtime(texts::app::kSetupLine),
                         fmt::arg("status", platform::login_status_name(login_status(app)))));
  update_flow::start_background(app, sh);
  return {};
}

}  // namespace

int run(const Backend& backend) {
  auto sh = std::make_shared<Shared>();
  menu::Actions actions;
  actions.check_updates = [sh](platform::App& app) { update_flow::check_now(app, sh, true); };

  platform::Hooks hooks;
  hooks.identity = {std::string(config::identifier), std::string(config::product_name)};
  hooks.assets.scheme = config::asset_scheme;
  hooks.assets.host = config::asset_host;
  hooks.assets.content_security_policy = config::content_security_policy;
  for (const auto& [path, type] : config::assets) hooks.assets.files.emplace_back(path, type);
  hooks.data_dir = data_dir();
  hooks.dialog_answered = update_flow::faults::dialog_recorder();
  hooks.menu = [sh, actions](platform::App& app, const std::string& id) {
    guarded(*sh, [&] { menu::on_event(app, actions, id); });
  };
  // Nothing thrown in here may reach the toolkit: each hook answers as if it had failed.
  hooks.setup = [sh, actions](platform::App& app) {
    return guarded(*sh, Status{Err{texts::app::kSetupPanic}}, [&] { return setup(app, sh, actions); });
  };
  hooks.command = [sh](platform::App& app, const std::string& name) {
    return guarded(*sh, std::optional<platform::CommandReply>(platform::CommandReply{false, texts::app::kCommandPanic}),
                   [&] { return handle_command(app, name); });
  };
  hooks.second_instance = [sh](platform::App& app) { guarded(*sh, [&] { show_main(app); }); };
  hooks.exit_requested = [sh](platform::App& app, std::optional<int> code) {
    return guarded(*sh, false, [&] { return on_exit_requested(app, sh, code); });
  };
  hooks.session_ending = [sh](platform::App& app, platform::SessionEnd why) {
    guarded(*sh, [&] { end_of_session(app, sh, why); });
  };
  hooks.exit = [sh](platform::App& app) { guarded(*sh, [&] { on_exit(app, *sh); }); };
  hooks.reopen = [sh](platform::App& app, bool any_visible) {
    guarded(*sh, [&] {
      trace(*sh, fmt::format(fmt::runtime(texts::app::kReopenLine), fmt::arg("flag", word(any_visible))));
      show_main(app);
    });
  };

  auto status = backend(std::move(hooks));
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", texts::app::kBuildFailed, status.error().c_str());
    return 1;
  }
  return status.value();
}

}  // namespace qv
