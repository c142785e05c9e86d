// The application object: GtkApplication with its uniqueness, the main loop and the hand-off of
// work between threads, exit requests (signals, Ctrl+Q, exit with a code) and the run-loop events.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "core/base/process.h"
#include "core/hosting/launch_plan.h"
#include "platform/gtk/gtk.desktop.h"
#include "platform/gtk/gtk.shell.h"
#include "platform/post_wait.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would swallow our result type
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace qv::platform::gtk {
namespace {

using Task = std::function<void()>;

std::thread::id g_main_thread;
std::atomic<bool> g_loop_alive{false};

void adopt_startup_id(GdkDisplay* display, const std::string& id) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, id.c_str());
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, id.c_str());
#endif
}

gboolean run_task(gpointer data) {
  try {
    (*static_cast<Task*>(data))();
  } catch (...) {
    std::terminate();  // inside the handler, so the failure hook can still describe it
  }
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<Task*>(data); }

class GtkApp final : public App {
 public:
  GtkApp(Hooks hooks, std::string launch_token, std::string startup_id)
      : hooks_(std::move(hooks)),
        launch_token_(std::move(launch_token)),
        startup_id_(std::move(startup_id)),
        desktop_(hooks_.identity) {}

  Outcome<std::shared_ptr<Window>, WindowError> create_window(const WindowSpec& wspec) override {
    using Made = Outcome<std::shared_ptr<Window>, WindowError>;
    if (!on_main_thread()) {
      // Building a web view can take a while on a cold start.
      auto out = post_and_ask<Made>(post_main, [this, wspec] { return create_window(wspec); }, std::chrono::seconds(10));
      if (!out) return WindowError{WindowError::Code::TimedOut, wspec.label};
      return std::move(*out);
    }
    if (window(wspec.label)) return WindowError{WindowError::Code::LabelTaken, wspec.label};
    auto w = make_window(gapp_, wspec, WindowContext{hooks_.assets, hooks_.identity},
                         [this](const std::string& name) -> std::optional<CommandReply> {
      if (!hooks_.command) return std::nullopt;
      return hooks_.command(*this, name);
    });
    if (!w) return w.error();
    {
      std::lock_guard g(mu_);
      windows_[wspec.label] = w.value();
    }
    return std::shared_ptr<Window>(w.value());
  }

  std::shared_ptr<Window> window(const std::string& label) override {
    std::lock_guard g(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  bool is_main_thread() const override { return on_main_thread(); }
  bool post(std::function<void()> task) override { return post_main(std::move(task)); }
  bool run_on_main(std::function<void()> task, std::chrono::milliseconds limit) override {
    return call_main(std::move(task), limit);
  }

  void exit(int code) override {
    post_main([this, code] { request_exit(code); });
  }

  int message_dialog(DialogKind kind, const std::string& title, const std::string& text,
                     const std::vector<std::string>& buttons) override {
    auto run = [this, kind, title, text, buttons] {
      return run_message_dialog(dialog_parent(), kind, title, text, buttons, hooks_.dialog_answered);
    };
    // The user takes as long as they like; only the end of the loop gives up.
    return post_and_ask<int>(post_main, run, std::nullopt, [] { return g_loop_alive.load(); }).value_or(-1);
  }

  Outcome<MenuChecks, MenuError> set_menu(const MenuBar& bar) override {
    using Checks = Outcome<MenuChecks, MenuError>;
    if (!on_main_thread()) {
      auto out = post_and_ask<Checks>(post_main, [this, bar] { return set_menu(bar); }, std::chrono::seconds(5));
      if (!out) return MenuError{MenuError::Code::NoAnswer, {}};
      return std::move(*out);
    }
    about_ = bar.about;
    about_title_.clear();
    for (const auto& top : bar.tops) {
      for (const auto& item : top.items) {
        if (item.kind == MenuItem::Kind::Predefined && item.predefined == Predefined::About) about_title_ = item.label;
      }
    }
    MenuHandlers h;
    h.chosen = [this](const std::string& id) {
      if (hooks_.menu) hooks_.menu(*this, id);
    };
    h.predefined = [this](Predefined what) { perform(what); };
    return install_menu(gapp_, bar, h);
  }

  void open(const std::string& target) override {
    post_main([target] { open_with_default(target); });
  }
  bool open_application(const std::string& name) override { return launch_application(name); }

  // The same rule the first stage used for the gateway it may have started.
  std::optional<std::filesystem::path> resource_dir() override {
    auto exe = process::current_exe();
    if (!exe) return std::nullopt;
    return gateway::bundle_resource_dir(exe.value());
  }

  Desktop& desktop() override { return desktop_; }

  Outcome<int, BuildError> run();

 private:
  // An exit request; `code` is empty for the user's and the system's requests.
  void request_exit(std::optional<int> code) {
    if (hooks_.exit_requested && hooks_.exit_requested(*this, code)) return;
    exit_code_ = code.value_or(0);
    close_message_dialogs();
    g_application_quit(G_APPLICATION(gapp_));
  }

  GtkWindow* dialog_parent() {
    std::lock_guard g(mu_);
    for (auto& [label, w] : windows_) {
      if (w->dialog_parent()) return w->toplevel();
    }
    return nullptr;
  }

  bool any_visible() {
    std::lock_guard g(mu_);
    for (auto& [label, w] : windows_) {
      if (w->visible_now()) return true;
    }
    return false;
  }

  // A standard menu entry: the about panel and hiding are the application's, the rest act on the
  // window in front (the main window when none is).
  void perform(Predefined what) {
    std::shared_ptr<NativeWindow> target;
    {
      GtkWindow* active = gtk_application_get_active_window(gapp_);
      std::lock_guard g(mu_);
      for (auto& [label, w] : windows_) {
        if (!target || w->toplevel() == active) target = w;
      }
    }
    switch (what) {
      case Predefined::About:
        show_about(dialog_parent(), about_, about_title_);
        return;
      case Predefined::Hide: {
        std::vector<std::shared_ptr<NativeWindow>> all;
        {
          std::lock_guard g(mu_);
          for (auto& [label, w] : windows_) all.push_back(w);
        }
        for (auto& w : all) w->perform(what);
        return;
      }
      default:
        if (target) target->perform(what);
    }
  }

  // The toolkit sends a DESKTOP_STARTUP_ID along by itself; a token under the newer name goes
  // into the same field of the call, which the primary's toolkit hands to the display.
  void ask_primary_to_show() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_));
    if (launch_token_.empty() || !bus) {
      g_action_group_activate_action(G_ACTION_GROUP(gapp_), "show-main", nullptr);
      return;
    }
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(launch_token_.c_str()));
    g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(launch_token_.c_str()));
    GVariant* params = g_variant_new("(s@av@a{sv})", "show-main", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                     g_variant_builder_end(&data));
    GError* err = nullptr;
    GVariant* ret = g_dbus_connection_call_sync(bus, g_application_get_application_id(G_APPLICATION(gapp_)),
                                                g_application_get_dbus_object_path(G_APPLICATION(gapp_)),
                                                "org.gtk.Actions", "Activate", params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (ret) {
      g_variant_unref(ret);
    } else {
      g_clear_error(&err);
      g_action_group_activate_action(G_ACTION_GROUP(gapp_), "show-main", nullptr);
    }
  }

  // A copy that is not the primary one leaves: only g_application_run takes an application off
  // the bus (after flushing what it sent), so it runs once with nothing to do instead of activating.
  void hand_over() {
    // Nothing of the shell runs in this copy, not even an exit request that arrives meanwhile.
    for (guint id : signal_sources_) g_source_remove(id);
    signal_sources_.clear();
    g_signal_connect(gapp_, "handle-local-options", G_CALLBACK(+[](GApplication*, GVariantDict*, gpointer) -> gint {
                       return 0;
                     }),
                     nullptr);
    g_application_run(G_APPLICATION(gapp_), 0, nullptr);
    g_object_unref(gapp_);
  }

  static void on_activate(GApplication*, gpointer self);
  static void on_show_action(GSimpleAction*, GVariant*, gpointer self);
  static void on_quit_action(GSimpleAction*, GVariant*, gpointer self);
  static gboolean on_signal(gpointer self);
  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer self);
  static void on_display_closed(GdkDisplay*, gboolean, gpointer self);
  void session_gone(SessionEnd why) {
    if (session_gone_) return;
    session_gone_ = true;
    if (set_up_ && hooks_.session_ending) {
      hooks_.session_ending(*this, why);
      close_message_dialogs();
    } else {
      request_exit(0);
    }
  }
  bool session_gone_ = false;  // main thread

  Hooks hooks_;
  std::string launch_token_;  // the launcher's token of this launch (either name)
  std::string startup_id_;    // DESKTOP_STARTUP_ID of this launch, which the toolkit would have read
  std::vector<guint> signal_sources_;
  GtkApplication* gapp_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<NativeWindow>> windows_;
  AboutInfo about_;          // main thread
  std::string about_title_;  // main thread
  bool set_up_ = false;
  std::optional<std::string> setup_error_;
  int exit_code_ = 0;
  std::unique_ptr<InstanceLock> instance_;
  GtkDesktop desktop_;
};

// The first activation is the launch itself and runs the setup hook; later ones come from the
// desktop (a launcher click, `gapplication launch`) and are the reopen event. A second copy
// does not activate: it asks for the show-main action instead, so the two stay apart.
void GtkApp::on_activate(GApplication*, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  if (a->set_up_) {
    if (a->hooks_.reopen) a->hooks_.reopen(*a, a->any_visible());
    return;
  }
  a->set_up_ = true;
  if (a->hooks_.setup) {
    if (auto st = a->hooks_.setup(*a); !st) {
      a->setup_error_ = st.error();
      g_application_quit(G_APPLICATION(a->gapp_));
      return;
    }
  }
}

void GtkApp::on_show_action(GSimpleAction*, GVariant*, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  if (a->set_up_ && a->hooks_.second_instance) a->hooks_.second_instance(*a);
}

void GtkApp::on_quit_action(GSimpleAction*, GVariant*, gpointer self) {
  static_cast<GtkApp*>(self)->request_exit(std::nullopt);
}

void GtkApp::on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
  static_cast<GtkApp*>(self)->session_gone(SessionEnd::Bus);
}

void GtkApp::on_display_closed(GdkDisplay*, gboolean, gpointer self) {
  static_cast<GtkApp*>(self)->session_gone(SessionEnd::Display);
}

gboolean GtkApp::on_signal(gpointer self) {
  static_cast<GtkApp*>(self)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

Outcome<int, BuildError> GtkApp::run() {
  // First of all, so that a request during start-up (connecting to the display and the bus takes a
  // while) is not the default instant death; it is handled once the loop dispatches it, after the
  // setup hook.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal_sources_.push_back(g_unix_signal_add(sig, on_signal, this));
  if (!gtk_init_check(nullptr, nullptr)) return BuildError{BuildError::Code::NoDisplay, {}};
  // What GDK would have taken from DESKTOP_STARTUP_ID when it opened the display: the launch's
  // startup notification and, on X11, its user time.
  if (!startup_id_.empty()) adopt_startup_id(gdk_display_get_default(), startup_id_);
  const std::string& id = hooks_.identity.app_id;
  identify_application(id);
  g_set_application_name(hooks_.identity.product.c_str());
  gapp_ = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);

  GSimpleAction* show = g_simple_action_new("show-main", nullptr);
  g_signal_connect(show, "activate", G_CALLBACK(on_show_action), this);
  g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(show));
  g_object_unref(show);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), this);
  g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(gapp_, "app.quit", quit_accels);
  g_signal_connect(gapp_, "activate", G_CALLBACK(on_activate), this);

  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(gapp_), nullptr, &err)) {
    std::string text = err ? err->message : "g_application_register";
    g_clear_error(&err);
    g_object_unref(gapp_);
    return BuildError{BuildError::Code::NotRegistered, text};
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp_))) {
    // A copy is running: it shows its window (with the launcher's token, without which Wayland
    // keeps it behind); this one ends.
    ask_primary_to_show();
    hand_over();
    return 0;
  }
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_))) {
    // By default a lost session bus sends us SIGTERM, which reads as a user's request and asks
    // about running tasks with nobody left to answer; the end of the session is told apart.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), this);
  }
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), this);
  }
  if (!g_application_get_dbus_connection(G_APPLICATION(gapp_))) {
    auto role = InstanceLock::Role::Unavailable;
    instance_ = InstanceLock::acquire(id, hooks_.data_dir, role);
    if (role == InstanceLock::Role::Secondary) {
      hand_over();
      return 0;
    }
    if (instance_) instance_->listen([this] { on_show_action(nullptr, nullptr, this); });
  }

  g_loop_alive = true;
  g_application_run(G_APPLICATION(gapp_), 0, nullptr);
  g_loop_alive = false;

  if (setup_error_) return BuildError{BuildError::Code::SetupFailed, *setup_error_};
  {
    std::lock_guard g(mu_);
    for (auto& [label, w] : windows_) w->save_state();
  }
  if (hooks_.exit) hooks_.exit(*this);
  return exit_code_;
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

bool post_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return true;
  }
  if (!g_loop_alive) return false;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), drop_task);
  return true;
}

bool call_main(std::function<void()> task, std::chrono::milliseconds limit) {
  if (on_main_thread()) {
    task();
    return true;
  }
  return post_and_wait(post_main, std::move(task), limit);
}

}  // namespace qv::platform::gtk

namespace qv::platform {

Outcome<int, BuildError> run_gtk(Hooks hooks, Launch launch) {
  gtk::g_main_thread = std::this_thread::get_id();
  // The first stage took the launcher's token out of the environment (under either name; GTK 3
  // would read only the older DESKTOP_STARTUP_ID, and clear it with threads already running).
  // Ours to pass on, and not for the gateway to inherit. A copy that finds another one running
  // here (not by the first stage's bus check) hands the token on to it.
  std::string launch_token = launch.activation_token.empty() ? launch.startup_id : launch.activation_token;
  gtk::GtkApp app(std::move(hooks), std::move(launch_token), std::move(launch.startup_id));
  return app.run();
}

}  // namespace qv::platform
