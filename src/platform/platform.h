#pragma once
// The one interface to the window shell and the desktop services. No GTK type appears here;
// the GTK 3 + WebKitGTK backend lives in gtk/, the in-memory one for tests in tests/support/.
//
// Every method is callable from any thread: off the main thread, requests are posted to the main
// loop and queries wait for their answer with a bound; on the main thread they run directly.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace qv::platform {

class App;
class Desktop;  // desktop.h

// A value, or an error the caller puts into words: the backend reports what went wrong as a code
// and its detail, and the application writes the texts users and logs see.
template <class T, class E>
class [[nodiscard]] Outcome {
 public:
  Outcome() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Outcome(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Who the application is to the desktop: the application id names its bus name, desktop entry,
// icon and launcher entry; the product name is what the desktop shows.
struct Identity {
  std::string app_id;
  std::string product;
};

// The origin that serves the packed pages (scheme://host/path): its files with their content
// types, and the policy every answer carries.
struct AssetOrigin {
  std::string scheme;
  std::string host;
  std::string content_security_policy;
  std::vector<std::pair<std::string, std::string>> files;  // "/index.html" -> "text/html; charset=utf-8"
};

// Tri-state answer of a full-screen query.
enum Tri : int { kNo = 0, kYes = 1, kUndetermined = 2 };

struct WindowEvents {
  // Return true to prevent the close.
  std::function<bool()> close_requested;
  std::function<void()> focus_gained;
  std::function<void()> focus_lost;
  // The web content process ended unexpectedly; the view is blank until something is loaded.
  // Never sent for a page the shell released itself (`Window::hibernate`).
  std::function<void()> web_process_crashed;
  // The toplevel was shown or hidden (by anyone: the shell, the menu's Hide, the desktop).
  std::function<void(bool visible)> visibility_changed;
  // The address a released page comes back on, asked on the main thread when the window is shown.
  std::function<std::string()> wake_url;
};

struct WindowSpec {
  std::string label;
  std::string asset_path;  // start document in the embedded assets, e.g. "index.html"
  std::string title;
  int width = 0, height = 0;          // inner size, logical points (first launch; window state wins later)
  int min_width = 0, min_height = 0;
  std::string init_script;  // injected at document start of every top-level page
  // Called on the main thread with the target of every navigation of the top-level frame,
  // new-window requests included; false cancels it.
  std::function<bool(const std::string& url)> navigation_veto;
  // Whether pages of the embedded assets in this window can reach the page commands, and which
  // of them: permissions named "allow-<command, '_' as '-'>"; any other command is refused.
  bool page_bridge = false;
  std::vector<std::string> command_grant;
  // No history traversal across documents, no second window, no downloads, no Back/Forward from
  // keys, side buttons or the context menu.
  bool lock_down = false;
  // Message dialogs are made transient for this window.
  bool dialog_parent = false;
  // Nothing the pages load is kept in a disk cache (addresses may carry secrets).
  bool no_disk_cache = false;
  // The saved size and place of the window were there but could not be used (the first-launch
  // size is taken instead): the file and why. On the main thread, while the window is built.
  std::function<void(const std::filesystem::path& file, const std::string& why)> state_unusable;
  WindowEvents events;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  // Requests: false when the request could not be made. Callers ignore failures.
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool unminimize() = 0;
  virtual bool focus() = 0;
  virtual bool set_title(const std::string& title) = 0;
  virtual bool set_fullscreen(bool on) = 0;
  virtual bool navigate(const std::string& url) = 0;
  virtual bool eval(const std::string& script) = 0;

  // Queries: nullopt when the query failed or timed out.
  virtual std::optional<bool> is_fullscreen() = 0;
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<std::string> url() = 0;

  // The native full-screen bit of the toplevel. Must run on the main thread.
  virtual Tri native_fullscreen_main() = 0;

  // Releases the page: the page is unloaded (it gets its pagehide), then the web view, its web
  // process and its web context are dropped and freed memory is returned to the system. The
  // window keeps its place and state; the next show brings a page back on
  // `WindowEvents::wake_url`, and shows the window once that page has loaded (at most a short
  // while later), so it never shows an empty frame. Refused while the window is visible, a
  // message dialog is open or the window is in full screen. Answered on the main thread; nullopt
  // when no answer came.
  enum class Release { Done, Already, Visible, DialogOpen, FullScreen };
  virtual std::optional<Release> hibernate() = 0;

  // Turns the back/forward swipe gesture off; reports the setting before and after.
  // nullopt when the native web view cannot be reached.
  struct Switch {
    bool before = false, after = false;
  };
  virtual std::optional<Switch> disable_swipe_navigation() = 0;
};

enum class DialogKind { Info, Warning, Error };

// ---- the application menu, as plain data the backend builds ----

enum class MenuRole { Application, File, Edit, View, Window, Help };

// Entries the backend implements itself, with the desktop's usual accelerators.
enum class Predefined {
  About,        // the about panel: name, version, maker, icon
  Hide,         // hides the application's windows
  CloseWindow,  // the window's own close path (as its close button)
  Undo, Redo, Cut, Copy, Paste, SelectAll,  // editing commands on the focused web view
  FullScreen,   // toggles full screen
  Minimize,
  Zoom,         // toggles maximized
};

struct MenuItem {
  enum class Kind { Separator, Predefined, Command, Check, Link };
  Kind kind = Kind::Separator;
  Predefined predefined = Predefined::About;
  std::string id;           // Command, Check, Link: sent to Hooks::menu when chosen
  std::string label;
  std::string accelerator;  // Command only, e.g. "CmdOrCtrl+Q", "F11"; empty: none
  std::string url;          // Link: the address the handler opens
  bool enabled = true;      // false: shown greyed out
};

struct MenuTop {
  std::string title;
  MenuRole role = MenuRole::Application;
  std::vector<MenuItem> items;
};

// What the about panel shows.
struct AboutInfo {
  std::string name, version, maker, website, comments;
};

struct MenuBar {
  std::vector<MenuTop> tops;
  AboutInfo about;
  std::map<std::string, bool> checked;  // initial state of check entries by identifier
};

// A built check entry. Callable from any thread; the change is applied on the main thread.
class MenuCheck {
 public:
  virtual ~MenuCheck() = default;
  virtual bool set_checked(bool on) = 0;
  virtual bool checked() const = 0;
};

// A page command's answer: a JSON text, or a refusal/error message for the page.
struct CommandReply {
  bool ok = true;
  std::string json = "null";
};

// Why a menu bar could not be installed; nothing of it was installed then.
struct MenuError {
  enum class Code {
    BadId,           // detail: an identifier that cannot name an action
    DuplicateId,     // detail: an identifier used twice
    BadAccelerator,  // detail: an accelerator that names no key
    NoAnswer,        // the main loop did not answer in time
  };
  Code code = Code::BadId;
  std::string detail;
};
using MenuChecks = std::map<std::string, std::shared_ptr<MenuCheck>>;

// A message dialog that was shown (or would have been) and the index of its answer (-1: none).
struct DialogRecord {
  DialogKind kind = DialogKind::Info;
  std::string title, text;
  std::vector<std::string> buttons;
  int answer = -1;
};

// What tells that the desktop session is ending under us.
enum class SessionEnd { Bus, Display };

struct Hooks {
  // Who the application is, where its packed pages are served and its data directory (the place
  // of last resort for the files that keep a second copy from starting).
  Identity identity;
  AssetOrigin assets;
  std::filesystem::path data_dir;
  // Runs on the main thread once the application is up; an error fails the build.
  std::function<Status(App&)> setup;
  // Exit requested: code is nullopt for requests from the user or the system (signals).
  // Return true to prevent the exit.
  std::function<bool(App&, std::optional<int> code)> exit_requested;
  // The session bus or the display went away: nobody is left to answer a question. Open message
  // dialogs are dismissed right after this returns, and later ones answer nothing at once.
  std::function<void(App&, SessionEnd why)> session_ending;
  // The event loop is ending.
  std::function<void(App&)> exit;
  // The application was re-activated (launcher click); any_visible tells whether a window is visible.
  std::function<void(App&, bool any_visible)> reopen;
  // A second copy was launched; it has ended already.
  std::function<void(App&)> second_instance;
  // A page command from a page that is allowed to call it (top-level embedded page in `main`).
  // nullopt: not one of ours; the bridge then answers with its own error.
  std::function<std::optional<CommandReply>(App&, const std::string& name)> command;
  // A menu entry of ours was chosen (its identifier); on the main thread.
  std::function<void(App&, const std::string& id)> menu;
  // Each message dialog once answered; on the main thread. Test builds record them here.
  std::function<void(const DialogRecord&)> dialog_answered;
};

// Why a window could not be made.
struct WindowError {
  enum class Code { TimedOut, LabelTaken, NoWebView, NoToplevel, Refused };
  Code code = Code::Refused;
  std::string detail;  // the label concerned, or the refusal's own words
};

// Why the application could not be built or its loop not run.
struct BuildError {
  enum class Code {
    NoDisplay,      // no graphical display to connect to
    NotRegistered,  // the application could not register (detail: the toolkit's words)
    SetupFailed,    // the setup hook failed (detail: its own text)
  };
  Code code = Code::SetupFailed;
  std::string detail;
};

class App {
 public:
  virtual ~App() = default;

  virtual Outcome<std::shared_ptr<Window>, WindowError> create_window(const WindowSpec& wspec) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;

  virtual bool is_main_thread() const = 0;
  // Runs `task` on the main thread without waiting (directly when already there).
  virtual bool post(std::function<void()> task) = 0;
  // Runs `task` on the main thread and waits at most `limit`; false when it did not finish in time.
  virtual bool run_on_main(std::function<void()> task, std::chrono::milliseconds limit) = 0;

  // Asks the event loop to end with `code` (an exit request carrying a code).
  virtual void exit(int code) = 0;

  // Blocking message dialog; returns the index of the chosen button, -1 when none could be shown.
  // Call from any thread but the main one; it is answered on the main thread.
  virtual int message_dialog(DialogKind kind, const std::string& title, const std::string& text,
                             const std::vector<std::string>& buttons) = 0;

  // Builds the menu bar and installs it as the application's menu, shown in its windows; replaces
  // an earlier one. Returns the built check entries by identifier, or the first error.
  virtual Outcome<MenuChecks, MenuError> set_menu(const MenuBar& bar) = 0;

  // The desktop's default handler for a folder or an address. Does not wait; failures ignored.
  virtual void open(const std::string& target) = 0;
  // Starts an installed desktop application by name; false when none is installed or it failed.
  virtual bool open_application(const std::string& name) = 0;

  // The platform resource directory of the application, when it has one.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;

  // Notifications, the launcher badge and the keep-awake inhibitor.
  virtual Desktop& desktop() = 0;
};

// What the first stage took out of the environment before any thread existed (changing the
// environment later races every thread that reads it), for the window stage.
struct Launch {
  std::string activation_token;  // XDG_ACTIVATION_TOKEN of this launch, if any
  std::string startup_id;        // DESKTOP_STARTUP_ID of this launch, if any
};

// Builds the application on the GTK backend and runs the event loop. Returns the exit status, or an
// error when the application could not be built (setup failure included); the caller reports it.
Outcome<int, BuildError> run_gtk(Hooks hooks, Launch launch);

// The GTK backend lives in the window stage, a library loaded beside the executable, whose one
// entry (C linkage, for dlsym) hands out run_gtk.
inline constexpr const char* kWindowStageFile = "libquorvel-window.so";
inline constexpr const char* kWindowStageEntry = "qv_window_stage";
using RunWindowStage = Outcome<int, BuildError> (*)(Hooks, Launch);

}  // namespace qv::platform
