// Window-state persistence: size, position, maximized and full screen of the main window in
// .window-state.json in the application's configuration folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/base/files.h"
#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {
namespace {

// Geometry changes arrive in bursts while the user drags; write once the burst is over.
constexpr guint kSaveDelayMs = 400;
// The file holds a handful of numbers; anything larger (or a link to a device) is not ours.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

bool on_some_monitor(int x, int y, int w, int h) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    // Enough of the window (its title bar at least) must be reachable.
    if (x < r.x + r.width - 40 && x + w > r.x + 40 && y >= r.y - 10 && y < r.y + r.height - 40 && y + h > r.y) return true;
  }
  return false;
}

constexpr GdkWindowState kTiled = static_cast<GdkWindowState>(
    GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_RIGHT_TILED |
    GDK_WINDOW_STATE_BOTTOM_TILED | GDK_WINDOW_STATE_LEFT_TILED);

// A tiling compositor reports a tile to GTK 3 as maximized (its xdg-shell predates the tiled
// states), so on Wayland a maximized report counts only for a window that covers its monitor,
// less a panel's or a dock's strip. A lone tile that fills the screen passes: it looks and acts
// like a maximized window.
bool fills_monitor(GdkWindow* gw, int w, int h) {
  GdkMonitor* mon = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
  if (!mon) return true;
  GdkRectangle r;
  gdk_monitor_get_workarea(mon, &r);
  return w * 10 >= r.width * 9 && h * 10 >= r.height * 9;
}

}  // namespace

std::filesystem::path window_state_file(const Identity& id) {
  return std::filesystem::path(g_get_user_config_dir()) / id.app_id / ".window-state.json";
}

std::optional<WinState> load_window_state(const std::filesystem::path& file,
                                          const std::function<void(const std::string& why)>& unusable) {
  const auto text = files::read_capped(file, kMaxStateFileBytes);
  if (!text.ok()) {
    if (text.kind != files::Capped::Kind::OsError && unusable) unusable(text.text);
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(text.text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto int_at = [&](const char* key) -> std::optional<int> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<long long>();
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
  };
  auto bool_at = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  WinState st;
  const auto w = int_at("width"), h = int_at("height");
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  st.width = *w;
  st.height = *h;
  st.x = int_at("x");
  st.y = int_at("y");
  if (!st.x || !st.y) st.x = st.y = std::nullopt;
  st.maximized = bool_at("maximized");
  st.fullscreen = bool_at("fullscreen");
  return st;
}

bool save_window_state(const std::filesystem::path& file, const WinState& st) {
  nlohmann::json j = {{"width", st.width}, {"height", st.height}, {"maximized", st.maximized},
                      {"fullscreen", st.fullscreen}};
  if (st.x && st.y) {
    j["x"] = *st.x;
    j["y"] = *st.y;
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto tmp = std::filesystem::path(file.string() + ".tmp");
  const std::string text = j.dump();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

void apply_window_state(GtkWindow* w, const std::optional<WinState>& saved, int width, int height) {
  if (!saved) {
    gtk_window_set_default_size(w, width, height);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    return;
  }
  gtk_window_set_default_size(w, saved->width, saved->height);
  // Where the display places windows itself (Wayland), a saved place is kept for X11 but unused.
  if (positions_known() && saved->x && saved->y && on_some_monitor(*saved->x, *saved->y, saved->width, saved->height)) {
    gtk_window_move(w, *saved->x, *saved->y);
  } else {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  if (saved->maximized) gtk_window_maximize(w);
  if (saved->fullscreen) gtk_window_fullscreen(w);
}

StateKeeper::StateKeeper(GtkWindow* w, std::filesystem::path file, WinState initial)
    : win_(w), file_(std::move(file)), st_(initial) {
  g_signal_connect(win_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(win_, "window-state-event", G_CALLBACK(on_state), this);
}

StateKeeper::~StateKeeper() {
  if (timer_) g_source_remove(timer_);
  g_signal_handlers_disconnect_by_data(win_, this);
}

void StateKeeper::capture() {
  if (!gtk_widget_get_visible(GTK_WIDGET(win_))) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  const auto state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  int w = 0, h = 0;
  gtk_window_get_size(win_, &w, &h);
  const bool tiled = (state & kTiled) != 0 || (state & GDK_WINDOW_STATE_MAXIMIZED && !positions_known() &&
                                               gw && !fills_monitor(gw, w, h));
  st_.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0 && !tiled;
  st_.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Size and position are those of the normal window, so un-maximizing after a restart works; a
  // tile's size is the compositor's layout, not the user's choice.
  if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED | kTiled)) &&
      w > 0 && h > 0) {
    st_.width = w;
    st_.height = h;
    // Wayland hides a window's place from it (the toolkit answers 0,0): the last place known
    // from X11 stays in the file instead.
    if (positions_known()) {
      int x = 0, y = 0;
      gtk_window_get_position(win_, &x, &y);
      st_.x = x;
      st_.y = y;
    }
  }
}

void StateKeeper::schedule() {
  if (timer_) return;
  timer_ = g_timeout_add(kSaveDelayMs, on_timer, this);
}

gboolean StateKeeper::on_timer(gpointer self) {
  auto* k = static_cast<StateKeeper*>(self);
  k->timer_ = 0;
  k->save_now();
  return G_SOURCE_REMOVE;
}

void StateKeeper::save_now() {
  capture();
  save_window_state(file_, st_);
}

void StateKeeper::restore_position() {
  if (!positions_known() || st_.maximized || st_.fullscreen || !st_.x || !st_.y) return;
  gtk_window_move(win_, *st_.x, *st_.y);
}

gboolean StateKeeper::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  static_cast<StateKeeper*>(self)->schedule();
  return FALSE;
}

gboolean StateKeeper::on_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
  static_cast<StateKeeper*>(self)->schedule();
  return FALSE;
}

}  // namespace qv::platform::gtk
