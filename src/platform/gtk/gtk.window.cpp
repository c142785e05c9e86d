// A toplevel with one web view: requests, queries, events, and the navigation lock-down.
#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>

#include <string>
#include <vector>

#include "platform/gtk/gtk.shell.h"

#include <gdk/gdkkeysyms.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would swallow our result type
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace qv::platform::gtk {
namespace {

constexpr const char* kLogDomain = "quorvel";

std::string g_activation_token;  // main thread

// With the web processes gone, this process alone maps the pages of WebKit and its libraries that
// it touched, and they count fully against it. The pages of read-only file mappings without a
// private copy of any page (code and constant data, never relocated data) are handed back: they
// come again from the page cache when used, as after any eviction. Nothing is lost, as such pages
// always equal the file.
void page_out_library_text() {
  FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return;
  struct Range {
    unsigned long start = 0, end = 0;
    bool candidate = false;
  };
  std::vector<Range> ranges;
  char line[4096];
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) >= 3 && path_at > 0) {
      ranges.push_back({start, end, perms[1] != 'w' && line[path_at] == '/'});
      continue;
    }
    unsigned long kb = 0;
    if (!ranges.empty() && std::sscanf(line, "Anonymous: %lu kB", &kb) == 1 && kb > 0) ranges.back().candidate = false;
  }
  std::fclose(smaps);
  for (const auto& r : ranges) {
    if (r.candidate) madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
  }
}

// Ctrl+Z, Ctrl+Shift+Z, Ctrl+X, Ctrl+C, Ctrl+V, Ctrl+A.
bool editing_key(const GdkEventKey* ev) {
  const guint mods = ev->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(ev->keyval);
  if (mods == GDK_CONTROL_MASK) {
    return key == GDK_KEY_z || key == GDK_KEY_x || key == GDK_KEY_c || key == GDK_KEY_v || key == GDK_KEY_a;
  }
  return mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_z;
}

class GtkWin final : public NativeWindow {
 public:
  GtkWin(const WindowSpec& wspec, const WindowContext& context) : wspec_(wspec), context_(context) {}

  std::string label() const override { return wspec_.label; }

  bool show() override {
    return post_main([this] {
      if (hold_for_page()) {
        show_held_ = true;
        return;
      }
      show_now();
    });
  }
  bool hide() override {
    return post_main([this] {
      if (keeper_) keeper_->save_now();
      gtk_widget_hide(win_);
    });
  }
  bool unminimize() override { return post_main([this] { gtk_window_deiconify(GTK_WINDOW(win_)); }); }
  bool focus() override {
    return post_main([this] {
      if (hold_for_page()) {
        show_held_ = present_held_ = true;
        return;
      }
      present();
    });
  }
  bool set_title(const std::string& title) override {
    return post_main([this, title] { gtk_window_set_title(GTK_WINDOW(win_), title.c_str()); });
  }
  bool set_fullscreen(bool on) override {
    return post_main([this, on] {
      if (on) {
        gtk_window_fullscreen(GTK_WINDOW(win_));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(win_));
      }
    });
  }
  // A released page has nothing to load into or to run in: the shell's wake brings it back.
  bool navigate(const std::string& url) override {
    return post_main([this, url] {
      if (live_view()) webkit_web_view_load_uri(view_, url.c_str());
    });
  }
  bool eval(const std::string& script) override {
    return post_main([this, script] {
      if (!live_view()) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::optional<Release> hibernate() override {
    return ask_main<Release>([this]() -> std::optional<Release> { return release_page(); });
  }


  std::optional<bool> is_fullscreen() override {
    return ask_main<bool>([this]() -> std::optional<bool> { return fullscreen_; });
  }
  std::optional<bool> is_visible() override {
    return ask_main<bool>([this]() -> std::optional<bool> { return visible_now(); });
  }
  std::optional<std::string> url() override {
    return ask_main<std::string>([this]() -> std::optional<std::string> {
      if (!live_view()) return std::nullopt;
      const char* u = webkit_web_view_get_uri(view_);
      if (!u) return std::nullopt;
      return std::string(u);
    });
  }

  Tri native_fullscreen_main() override {
    GdkWindow* gw = win_ ? gtk_widget_get_window(win_) : nullptr;
    if (!gw) return kUndetermined;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) ? kYes : kNo;
  }

  std::optional<Switch> disable_swipe_navigation() override {
    return ask_main<Switch>([this]() -> std::optional<Switch> {
      if (!view_) return std::nullopt;
      WebKitSettings* s = webkit_web_view_get_settings(view_);
      if (!s) return std::nullopt;
      Switch sw;
      sw.before = webkit_settings_get_enable_back_forward_navigation_gestures(s);
      webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
      sw.after = webkit_settings_get_enable_back_forward_navigation_gestures(s);
      swipe_off_ = true;  // a view made again later gets the same
      return sw;
    });
  }

  GtkWindow* toplevel() override { return GTK_WINDOW(win_); }
  bool visible_now() override { return win_ && gtk_widget_get_visible(win_); }
  bool dialog_parent() const override { return wspec_.dialog_parent; }
  void save_state() override {
    if (keeper_) keeper_->save_now();
  }
  void perform(Predefined what) override;

  // nullopt when made.
  std::optional<WindowError> build(GtkApplication* app, std::function<std::optional<CommandReply>(const std::string&)> command);

 private:
  std::optional<WindowError> make_view();
  bool live_view() const { return view_ && !unloading_; }
  void show_now() {
    if (!gtk_widget_get_visible(win_) && keeper_) keeper_->restore_position();
    gtk_widget_show(win_);
  }
  Release release_page();
  void drop_view();
  bool hold_for_page();
  void end_hold();
  static gboolean on_unload_timeout(gpointer self);
  static gboolean on_hold_timeout(gpointer self);
  static void on_shown(GtkWidget*, gpointer self);
  static void on_hidden(GtkWidget*, gpointer self);
  void present() {
    guint32 stamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // A real server time, so the window manager's focus-stealing guard lets a request from a
    // background thread (second launch, notification) through.
    GdkWindow* gw = gtk_widget_get_window(win_);
    if (gw && GDK_IS_X11_WINDOW(gw)) stamp = gdk_x11_get_server_time(gw);
#endif
#ifdef GDK_WINDOWING_WAYLAND
    // The focus request carries the token of the click (or of a launcher, which the toolkit
    // already holds); without one GDK asks for its own, which a window in the back never gets.
    GdkDisplay* display = gtk_widget_get_display(win_);
    if (!g_activation_token.empty() && GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, g_activation_token.c_str());
    }
#endif
    gtk_window_present_with_time(GTK_WINDOW(win_), stamp);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  WindowSpec wspec_;
  WindowContext context_;
  std::function<std::optional<CommandReply>(const std::string&)> command_;
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* ctx_ = nullptr;  // the view's own: dropped with it, its processes go too
  bool swipe_off_ = false;
  // Releasing the page: it unloads into about:blank first, then the view goes (main thread).
  bool unloading_ = false;
  guint unload_timer_ = 0;
  // After a wake, shows wait until the new page has loaded.
  bool holding_show_ = false, show_held_ = false, present_held_ = false;
  guint hold_timer_ = 0;
  std::unique_ptr<StateKeeper> keeper_;
  bool fullscreen_ = false;  // main thread
};

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->wspec_.events.close_requested && w->wspec_.events.close_requested()) return TRUE;
  w->save_state();
  return FALSE;
}

gboolean GtkWin::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->wspec_.events.focus_gained) w->wspec_.events.focus_gained();
  return FALSE;
}

gboolean GtkWin::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->wspec_.events.focus_lost) w->wspec_.events.focus_lost();
  return FALSE;
}

gboolean GtkWin::on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
  // A hidden window keeps the state it was hidden in: it comes back in it.
  if (ev->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) return FALSE;
  static_cast<GtkWin*>(self)->fullscreen_ = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// The keyboard's Back and Forward keys have no other meaning; they never reach the page.
// (Everything else, Alt+Left/Right included, goes to the page and its guard script, and any
// history traversal that still gets through is refused in decide-policy.)
gboolean GtkWin::on_key(GtkWidget*, GdkEventKey* ev, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // The editing keys of the menu belong to the page first (its own shortcuts, the editor's undo
  // stack); the window's accelerators would otherwise take them before the view sees them.
  if (editing_key(ev) && gtk_window_get_focus(GTK_WINDOW(w->win_)) == GTK_WIDGET(w->view_)) {
    return gtk_window_propagate_key_event(GTK_WINDOW(w->win_), ev);
  }
  if (!w->wspec_.lock_down) return FALSE;
  return ev->keyval == GDK_KEY_Back || ev->keyval == GDK_KEY_Forward ? TRUE : FALSE;
}

// Mouse side buttons (X buttons 8 and 9): the view would turn them into primary-button events
// (a side button on a link would follow it); they mean back and forward and are dropped here.
gboolean GtkWin::on_button(GtkWidget*, GdkEventButton* ev, gpointer self) {
  if (!static_cast<GtkWin*>(self)->wspec_.lock_down) return FALSE;
  return ev->button == 8 || ev->button == 9 ? TRUE : FALSE;
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  const bool lock_down = w->wspec_.lock_down;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
      // History traversal is never needed and is the one way back to a stale splash page.
      if (lock_down && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The shell's own unload of a page it releases.
      if (w->unloading_ && uri && std::string_view(uri) == "about:blank") {
        webkit_policy_decision_use(d);
        return TRUE;
      }
      if (w->wspec_.navigation_veto && !w->wspec_.navigation_veto(uri ? uri : "")) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      webkit_policy_decision_use(d);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The shell has one window; window.open and target=_blank open nothing.
      if (!lock_down) return FALSE;
      webkit_policy_decision_ignore(d);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Only what the view can show; nothing is downloaded into the user's folders.
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
      if (lock_down && !webkit_response_policy_decision_is_mime_type_supported(rd)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void GtkWin::perform(Predefined what) {
  const char* edit = nullptr;
  switch (what) {
    case Predefined::Hide:
      // A hidden window is not in front, whether or not the toolkit reports the focus leaving.
      if (wspec_.events.focus_lost) wspec_.events.focus_lost();
      hide();
      return;
    case Predefined::CloseWindow:
      gtk_window_close(GTK_WINDOW(win_));  // the same path as the close button
      return;
    case Predefined::FullScreen:
      if (fullscreen_) {
        gtk_window_unfullscreen(GTK_WINDOW(win_));
      } else {
        gtk_window_fullscreen(GTK_WINDOW(win_));
      }
      return;
    case Predefined::Minimize:
      gtk_window_iconify(GTK_WINDOW(win_));
      return;
    case Predefined::Zoom:
      if (gtk_window_is_maximized(GTK_WINDOW(win_))) {
        gtk_window_unmaximize(GTK_WINDOW(win_));
      } else {
        gtk_window_maximize(GTK_WINDOW(win_));
      }
      return;
    case Predefined::Undo: edit = WEBKIT_EDITING_COMMAND_UNDO; break;
    case Predefined::Redo: edit = WEBKIT_EDITING_COMMAND_REDO; break;
    case Predefined::Cut: edit = WEBKIT_EDITING_COMMAND_CUT; break;
    case Predefined::Copy: edit = WEBKIT_EDITING_COMMAND_COPY; break;
    case Predefined::Paste: edit = WEBKIT_EDITING_COMMAND_PASTE; break;
    case Predefined::SelectAll: edit = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    default: return;
  }
  if (live_view()) webkit_web_view_execute_editing_command(view_, edit);
}

GtkWidget* GtkWin::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's guard already keeps the menu away outside text; what remains (text fields,
// selections) must not offer history or reload either.
gboolean GtkWin::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                 gpointer self) {
  if (!static_cast<GtkWin*>(self)->wspec_.lock_down) return FALSE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Load progress goes to GLib's debug log (G_MESSAGES_DEBUG=quorvel) for start-up measurements.
void GtkWin::on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer self) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "load finished %s", webkit_web_view_get_uri(view));
  auto* w = static_cast<GtkWin*>(self);
  if (w->unloading_) {
    w->drop_view();
  } else if (w->holding_show_) {
    w->end_hold();
  }
}

GtkWin::Release GtkWin::release_page() {
  g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "release asked: view=%d unloading=%d visible=%d dialog=%d fullscreen=%d",
        view_ != nullptr, unloading_, visible_now(), message_dialog_open(), fullscreen_);
  if (!view_ || unloading_) return Release::Already;
  if (visible_now()) return Release::Visible;
  if (message_dialog_open()) return Release::DialogOpen;
  if (fullscreen_) return Release::FullScreen;
  unloading_ = true;
  // Ending the web process on purpose is no crash.
  g_signal_handlers_disconnect_by_func(view_, reinterpret_cast<gpointer>(on_crashed), this);
  // The page's own unload runs first (pagehide, unload); the view goes once about:blank has
  // loaded, or after 2 s when the page does not let go.
  webkit_web_view_load_uri(view_, "about:blank");
  unload_timer_ = g_timeout_add(2000, on_unload_timeout, this);
  return Release::Done;
}

gboolean GtkWin::on_unload_timeout(gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  w->unload_timer_ = 0;
  w->drop_view();
  return G_SOURCE_REMOVE;
}

void GtkWin::drop_view() {
  if (unload_timer_) g_source_remove(unload_timer_);
  unload_timer_ = 0;
  unloading_ = false;
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
  }
  // The last reference: the context's web and network processes end with it.
  if (ctx_) g_object_unref(ctx_);
  ctx_ = nullptr;
  // What WebKit freed goes back to the system, not only to the allocator.
  malloc_trim(0);
  page_out_library_text();
}

// A show of a released page brings one back first and waits until it has loaded.
bool GtkWin::hold_for_page() {
  if (holding_show_) return true;
  if (view_ && !unloading_) return false;
  if (unloading_) drop_view();
  if (make_view()) return false;  // no view: the window shows as it is
  gtk_widget_show(GTK_WIDGET(view_));
  std::string url = wspec_.events.wake_url ? wspec_.events.wake_url() : std::string();
  if (url.empty()) url = asset_url(context_.assets, wspec_.asset_path);
  webkit_web_view_load_uri(view_, url.c_str());
  holding_show_ = true;
  hold_timer_ = g_timeout_add(1500, on_hold_timeout, this);
  return true;
}

gboolean GtkWin::on_hold_timeout(gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  w->hold_timer_ = 0;
  w->end_hold();
  return G_SOURCE_REMOVE;
}

void GtkWin::end_hold() {
  if (hold_timer_) g_source_remove(hold_timer_);
  hold_timer_ = 0;
  holding_show_ = false;
  if (std::exchange(show_held_, false)) show_now();
  if (std::exchange(present_held_, false)) present();
}

void GtkWin::on_shown(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->wspec_.events.visibility_changed) w->wspec_.events.visibility_changed(true);
}

void GtkWin::on_hidden(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->wspec_.events.visibility_changed) w->wspec_.events.visibility_changed(false);
}

void GtkWin::on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (w->wspec_.events.web_process_crashed) w->wspec_.events.web_process_crashed();
}

std::optional<WindowError> GtkWin::make_view() {
  // A context of the view's own, so that releasing the page ends its web and network processes.
  ctx_ = webkit_web_context_new();
  register_assets(ctx_, context_.assets);
  // The single-document model keeps no memory or disk cache of what was loaded.
  if (wspec_.no_disk_cache) webkit_web_context_set_cache_model(ctx_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!wspec_.init_script.empty()) {
    WebKitUserScript* guard =
        webkit_user_script_new(wspec_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, guard);
    webkit_user_script_unref(guard);
  }
  if (wspec_.page_bridge && command_) install_bridge(ucm, context_.assets, wspec_.command_grant, command_);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", ucm,
                                            nullptr));
  g_object_unref(ucm);
  if (!view) return WindowError{WindowError::Code::NoWebView, {}};
  view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (swipe_off_) webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crashed), this);
  gtk_container_add(GTK_CONTAINER(win_), view);
  return std::nullopt;
}

std::optional<WindowError> GtkWin::build(GtkApplication* app,
                                         std::function<std::optional<CommandReply>(const std::string&)> command) {
  command_ = std::move(command);
  win_ = gtk_application_window_new(app);
  if (!win_) return WindowError{WindowError::Code::NoToplevel, {}};
  gtk_window_set_title(GTK_WINDOW(win_), wspec_.title.c_str());
  if (wspec_.min_width > 0 && wspec_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = wspec_.min_width;
    hints.min_height = wspec_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const auto state_file = window_state_file(context_.identity);
  const auto saved = load_window_state(state_file, [&](const std::string& why) {
    if (wspec_.state_unusable) wspec_.state_unusable(state_file, why);
  });
  apply_window_state(GTK_WINDOW(win_), saved, wspec_.width, wspec_.height);
  WinState initial = saved.value_or(WinState{wspec_.width, wspec_.height, std::nullopt, std::nullopt, false, false});
  fullscreen_ = initial.fullscreen;
  if (auto err = make_view()) return err;

  g_signal_connect(win_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(win_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(win_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(win_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(win_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(win_, "show", G_CALLBACK(on_shown), this);
  g_signal_connect(win_, "hide", G_CALLBACK(on_hidden), this);

  keeper_ = std::make_unique<StateKeeper>(GTK_WINDOW(win_), state_file, initial);
  // Loading before the first show: a window drawn before its web process is ready blocks the
  // UI thread for half a second with compositing off.
  webkit_web_view_load_uri(view_, asset_url(context_.assets, wspec_.asset_path).c_str());
  gtk_widget_show_all(win_);
  return std::nullopt;
}

}  // namespace

void hold_activation_token(const std::string& token) { g_activation_token = token; }
std::string held_activation_token() { return g_activation_token; }

bool positions_known() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

Outcome<std::shared_ptr<NativeWindow>, WindowError> make_window(
    GtkApplication* app, const WindowSpec& wspec, const WindowContext& context,
    std::function<std::optional<CommandReply>(const std::string&)> command) {
  auto w = std::make_shared<GtkWin>(wspec, context);
  if (auto err = w->build(app, command)) return *err;
  return std::shared_ptr<NativeWindow>(w);
}

}  // namespace qv::platform::gtk
