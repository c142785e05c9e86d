#include "app/app.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "app/navigation_guard.h"
#include "app/log.h"
#include "app/login_item.h"
#include "app/menu.h"
#include "core/base/texts.h"
#include "app/quit.h"
#include "app/resident.h"
#include "app/shared.h"
#include "app/splash.h"
#include "app/status_area.h"
#include "app/supervisor.h"
#include "app/threads.h"
#include "app/update_faults.h"
#include "app/update_flow.h"
#include "app/wind_down.h"
#include "app/window.h"
#include "core/base/shelllog.h"
#include "core/base/utf8.h"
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
  auto sink = AppSink::create(app, sh->window_front, [a, sh] { show_main(*a, *sh); },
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
  sh->resident_running = true;
  resident::start(std::move(sink), std::move(in), std::shared_ptr<const WaitableFlag>(sh, &sh->quitting),
                  [sh] { sh->resident_running = false; });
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
  sh->log.set(ShellLog(data_dir()));
  install_panic_hook(sh);
  // An interrupted update is cleaned up first (its own thread); then the gateway starts while the
  // window and its web process come up. What it shows before the window exists waits in `splash`.
  update_flow::recover_at_start(sh);
  start_gateway(app, sh);

  platform::WindowSpec wspec;
  wspec.label = "main";
  wspec.asset_path = sh->main.start_path("index.html");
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
  platform::App* a = &app;
  // A change made to the login item outside the shell shows when the user comes back.
  wspec.events = guarded_events(*sh, window_events(app, sh, wspec.label, [a, sh] {
                                  refresh_login_check(a->desktop(), sh->login_item);
                                }));
  // A crashed web process leaves a blank window: the splash page recovers it, with its status.
  wspec.events.web_process_crashed = [sh] {
    guarded(*sh, [&] {
      trace(*sh, texts::window::kWebProcessCrashed);
      sh->main.recover_after_crash();
    });
  };
  wspec.events.visibility_changed = [sh](bool visible) { sh->hibernation.visibility_changed(visible); };
  // A released page comes back on the console while it is published, else on the splash page.
  wspec.events.wake_url = [sh] {
    return guarded(*sh, std::string(), [&] {
      const auto console = sh->console.address();
      trace(*sh, console ? texts::window::kWakeConsole : texts::window::kWakeSplash);
      return sh->main.wake_url(console);
    });
  };
  auto created = app.create_window(wspec);
  if (!created) return Err{window_error_text(created.error())};
  auto win = created.value();

  sh->main.adopt(win, wspec.asset_path);

  if (auto sw = win->disable_swipe_navigation()) {
    trace(*sh, fmt::format(fmt::runtime(texts::app::kSwipeLine), fmt::arg("before", word(sw->before)),
                           fmt::arg("after", word(sw->after))));
  }

  install_menu(app, sh, actions);
  start_resident(app, sh, actions);
  trace(*sh, fmt::format(fmt::runtime(texts::app::kSetupLine),
                         fmt::arg("status", platform::login_status_name(login_status(app)))));
  update_flow::start_background(app, sh);
  if (const auto after = hibernation::delay(process_env())) {
    spawn_thread(sh, [sh, after] {
      sh->hibernation.run(
          *after, [sh] { return sh->main.release(); }, [sh](std::string_view line) { trace(*sh, line); });
    });
  }
  return {};
}

}  // namespace

std::string window_error_text(const platform::WindowError& e) {
  using C = platform::WindowError::Code;
  switch (e.code) {
    case C::TimedOut: return texts::app::kWindowTimedOut;
    case C::LabelTaken: return fmt::format(fmt::runtime(texts::app::kWindowLabelTaken), e.detail);
    case C::NoWebView: return texts::app::kNoWebView;
    case C::NoToplevel: return texts::app::kNoToplevel;
    case C::Refused: break;
  }
  return e.detail;
}

std::string build_error_text(const platform::BuildError& e) {
  if (e.code == platform::BuildError::Code::NoDisplay) return texts::app::kNoDisplay;
  return e.detail;  // the toolkit's or the set-up's own words
}

// The record owns the sink that keeps the status area's copy: weak references keep the two from
// holding each other.
menu::Actions menu_actions(const std::shared_ptr<Shared>& sh) {
  using Owner = std::shared_ptr<Shared>;
  const auto lend = [weak = std::weak_ptr<Shared>(sh)](auto f) {
    return [weak, f](platform::App& app) {
      if (auto s = weak.lock()) f(app, s);
    };
  };
  menu::Actions actions;
  actions.check_updates = lend([](platform::App& app, const Owner& s) { update_flow::check_now(app, s, true); });
  actions.toggle_login = lend([](platform::App& app, const Owner& s) { toggle_login_item(app, s); });
  actions.quit = lend([](platform::App& app, const Owner& s) { begin_quit(app, s); });
  actions.open_logs = [](platform::App& app) { open_logs(app); };
  actions.show = lend([](platform::App& app, const Owner& s) { show_main(app, *s); });
  actions.log = [weak = std::weak_ptr<Shared>(sh)](std::string_view line) {
    if (auto s = weak.lock()) trace(*s, line);
  };
  return actions;
}

int run(const Backend& backend, std::shared_ptr<Shared> sh) {
  if (!sh) sh = std::make_shared<Shared>();
  const auto actions = menu_actions(sh);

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
    auto status = guarded(*sh, Status{Err{texts::app::kSetupPanic}}, [&] { return setup(app, sh, actions); });
    // The toolkit ends without its exit hook after a failed set-up, and the gateway may be
    // starting already: it gets the same graceful stop as at any other end.
    if (!status) guarded(*sh, [&] { on_exit(app, *sh); });
    return status;
  };
  hooks.command = [sh](platform::App& app, const std::string& name) {
    return guarded(*sh, std::optional<platform::CommandReply>(platform::CommandReply{false, texts::app::kCommandPanic}),
                   [&] { return handle_command(app, sh, name); });
  };
  hooks.second_instance = [sh](platform::App& app) { guarded(*sh, [&] { show_main(app, *sh); }); };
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
      show_main(app, *sh);
    });
  };

  auto status = backend(std::move(hooks));
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", texts::app::kBuildFailed, build_error_text(status.error()).c_str());
    // The gateway may be starting already (the first stage starts it before the window stage):
    // it gets the same graceful stop as at any other end.
    wind_down(*sh, WindDownReason::Exit);
    return 1;
  }
  return status.value();
}

}  // namespace qv
