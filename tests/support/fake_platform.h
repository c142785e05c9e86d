#pragma once
// The in-memory platform: windows that record the requests they get, a "main thread" that runs
// posted tasks in order (and can be stalled), dialogs answered from a script, and full-screen
// behaviour the test decides. Thread-safe like the real one.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/fake_desktop.h"

namespace qvtest {

class FakeWindow : public qv::platform::Window {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FakeWindow(std::string label, qv::platform::WindowSpec wspec = {});

  // Every request in order: "show", "hide", "unminimize", "focus", "title:<t>", "fullscreen:on",
  // "fullscreen:off", "navigate:<url>", "eval:<script>".
  std::vector<std::string> requests() const;
  // Requests of one kind (the text before ':', or the whole word).
  std::size_t count(const std::string& kind) const;
  void clear_requests();

  // ---- what the test decides ----
  void set_visible(bool v);
  void set_url(std::optional<std::string> url);
  // Puts the window into full screen (as the user would).
  void enter_fullscreen();
  // How a request to leave full screen is answered: the window is out after `delay`; nullopt: it
  // never leaves.
  void leave_fullscreen_after(std::optional<std::chrono::milliseconds> delay);
  // The shell's own full-screen query fails (answers nullopt).
  void fail_fullscreen_query(bool fail);
  // The native query answers this instead of following the state; nullopt: follow the state.
  void native_answer(std::optional<qv::platform::Tri> answer);
  // The visibility query fails.
  void fail_visibility_query(bool fail);
  // Requests fail (answer false) while set; they are still recorded.
  void fail_requests(bool fail);
  std::optional<Switch> swipe = Switch{true, false};

  const qv::platform::WindowSpec& wspec() const { return wspec_; }
  bool fullscreen_now() const;
  bool visible_now() const;
  // How often the native query ran, and whether each run was on the fake main thread.
  int native_queries() const;
  bool native_queries_on_main() const;
  std::function<bool()> on_main_thread;  // set by FakeApp

  // ---- Window ----
  std::string label() const override { return label_; }
  bool show() override;
  bool hide() override;
  bool unminimize() override;
  bool focus() override;
  bool set_title(const std::string& title) override;
  bool set_fullscreen(bool on) override;
  bool navigate(const std::string& url) override;
  bool eval(const std::string& script) override;
  std::optional<bool> is_fullscreen() override;
  std::optional<bool> is_visible() override;
  std::optional<std::string> url() override;
  qv::platform::Tri native_fullscreen_main() override;
  std::optional<Switch> disable_swipe_navigation() override;
  // Records "hibernate" and answers `release_answer`.
  std::optional<Release> hibernate() override;
  std::optional<Release> release_answer = Release::Done;

 private:
  bool record(std::string r);
  bool fullscreen_locked() const;

  std::string label_;
  qv::platform::WindowSpec wspec_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  bool visible_ = true;
  std::optional<std::string> url_;
  bool fullscreen_ = false;
  std::optional<Clock::time_point> leave_at_;
  std::optional<std::chrono::milliseconds> leave_delay_ = std::chrono::milliseconds(0);
  bool fail_fs_query_ = false;
  bool fail_vis_query_ = false;
  bool fail_requests_ = false;
  std::optional<qv::platform::Tri> native_;
  int native_queries_ = 0;
  bool native_all_on_main_ = true;
};

// A built check entry: its state, and how often it was set.
class FakeMenuCheck : public qv::platform::MenuCheck {
 public:
  explicit FakeMenuCheck(bool on) : on_(on) {}
  bool set_checked(bool on) override {
    std::lock_guard g(mu_);
    on_ = on;
    ++sets_;
    return true;
  }
  bool checked() const override {
    std::lock_guard g(mu_);
    return on_;
  }
  int sets() const {
    std::lock_guard g(mu_);
    return sets_;
  }

 private:
  mutable std::mutex mu_;
  bool on_;
  int sets_ = 0;
};

struct DialogCall {
  qv::platform::DialogKind kind;
  std::string title, text;
  std::vector<std::string> buttons;
};

class FakeApp : public qv::platform::App {
 public:
  FakeApp();
  ~FakeApp() override;

  // A window the test built itself.
  std::shared_ptr<FakeWindow> add_window(const std::string& label);
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);

  // Blocks the main thread for `d` (its queued tasks wait behind it).
  void stall_main(std::chrono::milliseconds d);
  // Runs `f` on the main thread and waits for it.
  void on_main(std::function<void()> f);
  // Waits until every task posted so far has run.
  void drain();

  // Dialog answers, used in order; -1 once they run out.
  void answer_dialogs(std::vector<int> answers);
  // When set, answers every dialog instead (called on the asking thread, after it is recorded), so
  // a test can hold a dialog open. Set before the dialogs come.
  std::function<int(const DialogCall&)> dialog_hook;
  std::vector<DialogCall> dialogs() const;
  std::vector<int> exits() const;
  std::vector<std::string> opened() const;  // open(target) and "app:<name>" for open_application
  bool application_installed = true;
  std::optional<std::filesystem::path> resources;
  bool fail_create = false;
  std::optional<qv::platform::MenuError> menu_error;  // set_menu fails with this
  std::function<void()> before_menu;                  // runs first in set_menu (may throw: a fault mid start-up)
  // The installed menu bar (nullopt: none) and its check entries.
  std::optional<qv::platform::MenuBar> menu() const;
  std::shared_ptr<FakeMenuCheck> menu_check(const std::string& id) const;

  // ---- App ----
  qv::platform::Outcome<std::shared_ptr<qv::platform::Window>, qv::platform::WindowError> create_window(
      const qv::platform::WindowSpec& wspec) override;
  std::shared_ptr<qv::platform::Window> window(const std::string& label) override;
  bool is_main_thread() const override;
  bool post(std::function<void()> task) override;
  bool run_on_main(std::function<void()> task, std::chrono::milliseconds limit) override;
  void exit(int code) override;
  int message_dialog(qv::platform::DialogKind kind, const std::string& title, const std::string& text,
                     const std::vector<std::string>& buttons) override;
  qv::platform::Outcome<qv::platform::MenuChecks, qv::platform::MenuError> set_menu(
      const qv::platform::MenuBar& bar) override;
  void open(const std::string& target) override;
  bool open_application(const std::string& name) override;
  std::optional<std::filesystem::path> resource_dir() override { return resources; }
  qv::platform::Desktop& desktop() override { return real_desktop ? *real_desktop : *desk; }
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
  std::shared_ptr<qv::platform::Desktop> real_desktop;  // set: used instead of `desk`

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::size_t posted_ = 0, done_ = 0;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::deque<int> answers_;
  std::vector<DialogCall> dialogs_;
  std::vector<int> exits_;
  std::vector<std::string> opened_;
  std::optional<qv::platform::MenuBar> menu_;
  std::map<std::string, std::shared_ptr<FakeMenuCheck>> checks_;
  std::thread main_;  // last: starts after everything it uses exists
};

}  // namespace qvtest
