#pragma once
// Internals of the GTK 3 + WebKitGTK backend, shared between its files. Nothing outside
// src/platform/gtk includes this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/post_wait.h"

namespace qv::platform::gtk {

// ---- main thread (gtk.app.cpp) ----

bool on_main_thread();
// Queues `task` for the main loop; false once the loop has ended.
bool post_main(std::function<void()> task);
// Runs `task` on the main loop and waits at most `limit` (directly on the main thread).
bool call_main(std::function<void()> task, std::chrono::milliseconds limit);
// Runs `q` on the main thread and returns its answer; nullopt when none came within the bound.
template <class T>
std::optional<T> ask_main(std::function<std::optional<T>()> q) {
  auto answer = post_and_ask<std::optional<T>>(post_main, std::move(q), std::chrono::milliseconds(500));
  return answer ? *answer : std::nullopt;
}

// ---- windows (gtk.window.cpp) ----

// The backend's window: the platform Window plus what the application object needs of it.
class NativeWindow : public Window {
 public:
  // Main thread only.
  virtual GtkWindow* toplevel() = 0;
  virtual bool visible_now() = 0;
  virtual bool dialog_parent() const = 0;
  virtual void save_state() = 0;
  // A standard menu entry acting on this window (not About, which the application shows).
  virtual void perform(Predefined what) = 0;
};

// Main thread: the desktop's activation token for the next time a window is brought forward
// (empty: none). A Wayland compositor lets a window take the focus only with a token it handed
// out; X11 goes by the server time instead.
void hold_activation_token(const std::string& token);
std::string held_activation_token();
// Whether the display tells where a toplevel is and lets it be placed (X11 does, Wayland not).
bool positions_known();

// What the windows of one application share: where its packed pages come from, and the identity
// that names the folder of their saved state.
struct WindowContext {
  AssetOrigin assets;
  Identity identity;
};

// Creates a toplevel with its web view on the main thread and starts loading the start page.
Outcome<std::shared_ptr<NativeWindow>, WindowError> make_window(GtkApplication* app, const WindowSpec& wspec,
                                                  const WindowContext& context,
                                                  std::function<std::optional<CommandReply>(const std::string&)> command);

// ---- application menu (gtk.menu.cpp) ----

struct MenuHandlers {
  std::function<void(const std::string& id)> chosen;  // one of our entries
  std::function<void(Predefined what)> predefined;     // a standard entry
};
// Main thread: builds the menu bar with an application action per entry and installs it; the
// built check entries by identifier.
Outcome<MenuChecks, MenuError> install_menu(GtkApplication* app, const MenuBar& bar, const MenuHandlers& handlers);
// Main thread: the about panel (one at a time).
void show_about(GtkWindow* parent, const AboutInfo& about, const std::string& title);

// ---- embedded assets (gtk.assets.cpp) ----

// Serves the packed splash files from the origin's scheme on this context (once per context).
void register_assets(WebKitWebContext* ctx, const AssetOrigin& origin);
// "<scheme>://<host>/<path>".
std::string asset_url(const AssetOrigin& origin, std::string_view path);

// ---- page bridge (gtk.bridge.cpp) ----

using CommandFn = std::function<std::optional<CommandReply>(const std::string& name)>;
// Installs the bridge into the view's content manager: the main-world API in every page, the
// isolated-world listener only in top-level pages of the origin, and the native handler, which
// passes on only the commands of the grant.
void install_bridge(WebKitUserContentManager* ucm, const AssetOrigin& origin, std::vector<std::string> grant,
                    CommandFn command);
// True when the grant ("allow-<name, '_' as '-'>" permissions) allows `name`.
bool command_granted(const std::vector<std::string>& grant, std::string_view name);

// ---- window state (gtk.winstate.cpp) ----

struct WinState {
  int width = 0, height = 0;
  std::optional<int> x, y;
  bool maximized = false;
  bool fullscreen = false;
};
// .window-state.json in the application's configuration folder.
std::filesystem::path window_state_file(const Identity& id);
// nullopt when there is no usable state; `unusable` hears why a file that is there cannot be used.
std::optional<WinState> load_window_state(const std::filesystem::path& file,
                                          const std::function<void(const std::string& why)>& unusable = {});
bool save_window_state(const std::filesystem::path& file, const WinState& st);
// Tracks a toplevel's geometry and writes it on change (coalesced) and on demand.
class StateKeeper {
 public:
  StateKeeper(GtkWindow* w, std::filesystem::path file, WinState initial);
  ~StateKeeper();
  void save_now();
  // Restores the last normal size and position before showing the window again.
  void restore_position();

 private:
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_timer(gpointer self);
  void capture();
  void schedule();
  GtkWindow* win_;
  std::filesystem::path file_;
  WinState st_;
  guint timer_ = 0;
};
// Applies a saved state (or the first-launch size) to a toplevel that is not shown yet.
void apply_window_state(GtkWindow* w, const std::optional<WinState>& saved, int width, int height);

// ---- single instance fallback (gtk.instance.cpp) ----

// Lock file + local socket for a desktop without a session bus.
class InstanceLock {
 public:
  enum class Role { Primary, Secondary, Unavailable };
  // Takes the lock, or hands over to the running copy (then Role::Secondary). The files go to
  // $XDG_RUNTIME_DIR, or to `fallback_dir` where there is none.
  static std::unique_ptr<InstanceLock> acquire(std::string_view id, const std::filesystem::path& fallback_dir,
                                               Role& role);
  ~InstanceLock();
  // Calls `on_show` on the main loop whenever another copy asks.
  void listen(std::function<void()> on_show);

 private:
  static gboolean on_accept(GIOChannel*, GIOCondition, gpointer self);
  int lock_fd_ = -1;
  int sock_fd_ = -1;
  std::string sock_path_;
  guint watch_ = 0;
  std::function<void()> on_show_;
};

// ---- identity towards the desktop (gtk.icon.cpp) ----

// Main thread, after GTK is up and before the first window: window class and default icon.
void identify_application(const std::string& id);

// ---- dialogs and openers (gtk.dialog.cpp, gtk.open.cpp) ----

// Main thread: runs a modal message dialog; the index of the chosen button, -1 when dismissed.
// `answered` (may be empty) hears of each dialog and its answer.
int run_message_dialog(GtkWindow* parent, DialogKind kind, const std::string& title, const std::string& text,
                       const std::vector<std::string>& buttons,
                       const std::function<void(const DialogRecord&)>& answered);
// Whether a message dialog is running (main thread).
bool message_dialog_open();
// Main thread, when the application is about to end: every open message dialog is dismissed
// (its nested loop would otherwise keep the process alive until someone answers), and later ones
// answer -1 without being shown.
void close_message_dialogs();
void open_with_default(const std::string& target);
bool launch_application(const std::string& name);

}  // namespace qv::platform::gtk
