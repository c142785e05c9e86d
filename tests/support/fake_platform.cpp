/*
 * Implements the in-memory window and app. Each FakeWindow keeps its state and request log under
 * its own mutex. A request first changes the state, then goes through record, which logs it and
 * answers false while requests are set to fail. FakeApp owns a thread that plays the main thread.
 * Tasks posted from elsewhere queue and run in order, counted by posted_ and done_ so drain can
 * wait for them; calls already on that thread run inline. Dialogs, menus, exits and opened targets
 * are recorded under the app mutex for the test to read back.
 */
#include "support/fake_platform.h"

#include "platform/post_wait.h"

namespace qvtest {

using qv::platform::Tri;

// ---- FakeWindow ----

FakeWindow::FakeWindow(std::string label, qv::platform::WindowSpec wspec)
    : label_(std::move(label)), wspec_(std::move(wspec)) {}

// Failed requests are still logged, so tests see every attempt.
bool FakeWindow::record(std::string r) {
  std::lock_guard g(mu_);
  requests_.push_back(std::move(r));
  return !fail_requests_;
}

std::vector<std::string> FakeWindow::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

std::size_t FakeWindow::count(const std::string& kind) const {
  std::lock_guard g(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_) {
    // The whole word or a "kind:" prefix matches: "fullscreen" counts both on and off, while
    // "full" counts nothing.
    if (r == kind || r.rfind(kind + ":", 0) == 0) ++n;
  }
  return n;
}

void FakeWindow::clear_requests() {
  std::lock_guard g(mu_);
  requests_.clear();
}

void FakeWindow::set_visible(bool v) {
  std::lock_guard g(mu_);
  visible_ = v;
}

void FakeWindow::set_url(std::optional<std::string> url) {
  std::lock_guard g(mu_);
  url_ = std::move(url);
}

void FakeWindow::enter_fullscreen() {
  std::lock_guard g(mu_);
  fullscreen_ = true;
  // Entering full screen cancels any pending leave.
  leave_at_.reset();
}

void FakeWindow::leave_fullscreen_after(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard g(mu_);
  // Affects only later requests to leave.
  leave_delay_ = delay;
}

void FakeWindow::fail_fullscreen_query(bool fail) {
  std::lock_guard g(mu_);
  fail_fs_query_ = fail;
}

void FakeWindow::native_answer(std::optional<Tri> answer) {
  std::lock_guard g(mu_);
  native_ = answer;
}

void FakeWindow::fail_visibility_query(bool fail) {
  std::lock_guard g(mu_);
  fail_vis_query_ = fail;
}

void FakeWindow::fail_requests(bool fail) {
  std::lock_guard g(mu_);
  fail_requests_ = fail;
}

// The caller holds mu_. A window counts as out once leave_at_ has passed, without anything
// clearing fullscreen_. With a 50 ms delay, an off request at t leaves queries answering true
// until t+50 ms.
bool FakeWindow::fullscreen_locked() const {
  if (!fullscreen_) return false;
  return !(leave_at_ && Clock::now() >= *leave_at_);
}

bool FakeWindow::fullscreen_now() const {
  std::lock_guard g(mu_);
  return fullscreen_locked();
}

bool FakeWindow::visible_now() const {
  std::lock_guard g(mu_);
  return visible_;
}

int FakeWindow::native_queries() const {
  std::lock_guard g(mu_);
  return native_queries_;
}

bool FakeWindow::native_queries_on_main() const {
  std::lock_guard g(mu_);
  return native_all_on_main_;
}

bool FakeWindow::show() {
  set_visible(true);
  return record("show");
}

bool FakeWindow::hide() {
  set_visible(false);
  return record("hide");
}

bool FakeWindow::unminimize() { return record("unminimize"); }
bool FakeWindow::focus() { return record("focus"); }
bool FakeWindow::set_title(const std::string& title) { return record("title:" + title); }

bool FakeWindow::set_fullscreen(bool on) {
  {
    std::lock_guard g(mu_);
    if (on) {
      fullscreen_ = true;
      leave_at_.reset();
    } else if (fullscreen_locked() && leave_delay_ && !leave_at_) {
      leave_at_ = Clock::now() + *leave_delay_;
    }
  }
  // Logged after the block because record takes mu_ itself and the mutex is not recursive.
  return record(on ? "fullscreen:on" : "fullscreen:off");
}

bool FakeWindow::navigate(const std::string& url) {
  set_url(url);
  return record("navigate:" + url);
}

bool FakeWindow::eval(const std::string& script) { return record("eval:" + script); }

std::optional<bool> FakeWindow::is_fullscreen() {
  std::lock_guard g(mu_);
  if (fail_fs_query_) return std::nullopt;
  return fullscreen_locked();
}

std::optional<bool> FakeWindow::is_visible() {
  std::lock_guard g(mu_);
  if (fail_vis_query_) return std::nullopt;
  return visible_;
}

std::optional<std::string> FakeWindow::url() {
  std::lock_guard g(mu_);
  return url_;
}

Tri FakeWindow::native_fullscreen_main() {
  // The main-thread check runs before taking mu_. Without a callback, the query counts as on main.
  // One query off main keeps native_all_on_main_ false from then on.
  const bool main = !on_main_thread || on_main_thread();
  std::lock_guard g(mu_);
  ++native_queries_;
  native_all_on_main_ = native_all_on_main_ && main;
  if (native_) return *native_;
  return fullscreen_locked() ? qv::platform::kYes : qv::platform::kNo;
}

std::optional<FakeWindow::Switch> FakeWindow::disable_swipe_navigation() { return swipe; }

std::optional<FakeWindow::Release> FakeWindow::hibernate() {
  // record is called before locking because it locks by itself.
  record("hibernate");
  std::lock_guard g(mu_);
  return release_answer;
}

// ---- FakeApp ----

FakeApp::FakeApp() : main_([this] { loop(); }) {}

// stopping_ is set under the lock so the loop's wait sees it.
FakeApp::~FakeApp() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  main_.join();
}

void FakeApp::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
      // The loop returns only when stopping with an empty queue, so tasks queued before
      // destruction still run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs unlocked, so it may post or call back into the app.
    task();
    {
      std::lock_guard g(mu_);
      // Counted after the task finishes, so drain waits for completion, not just removal from the
      // queue.
      ++done_;
    }
    cv_.notify_all();
  }
}

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
  auto w = std::make_shared<FakeWindow>(label);
  // Lets native_fullscreen_main tell whether it runs on this app's loop thread.
  w->on_main_thread = [this] { return is_main_thread(); };
  std::lock_guard g(mu_);
  windows_[label] = w;
  return w;
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard g(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

qv::platform::Outcome<std::shared_ptr<qv::platform::Window>, qv::platform::WindowError> FakeApp::create_window(
    const qv::platform::WindowSpec& wspec) {
  if (fail_create) return qv::platform::WindowError{qv::platform::WindowError::Code::Refused, "window creation refused"};
  auto w = std::make_shared<FakeWindow>(wspec.label, wspec);
  w->on_main_thread = [this] { return is_main_thread(); };
  w->set_url("qvapp://localhost/" + wspec.asset_path);
  std::lock_guard g(mu_);
  // A taken label is refused and the existing window kept, whereas add_window replaces it.
  if (windows_.count(wspec.label)) return qv::platform::WindowError{qv::platform::WindowError::Code::LabelTaken, wspec.label};
  windows_[wspec.label] = w;
  return std::shared_ptr<qv::platform::Window>(w);
}

std::shared_ptr<qv::platform::Window> FakeApp::window(const std::string& label) { return fake_window(label); }

bool FakeApp::is_main_thread() const { return std::this_thread::get_id() == main_.get_id(); }

bool FakeApp::post(std::function<void()> task) {
  // On the main thread the task runs at once, ahead of queued tasks, and is not counted in
  // posted_. After shutdown begins, the task is dropped and post answers false.
  if (is_main_thread()) {
    task();
    return true;
  }
  {
    std::lock_guard g(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    ++posted_;
  }
  cv_.notify_all();
  return true;
}

bool FakeApp::run_on_main(std::function<void()> task, std::chrono::milliseconds limit) {
  if (is_main_thread()) {
    task();
    return true;
  }
  // The wait is handed to post_and_wait, with post as the way to queue the task.
  return qv::platform::post_and_wait([this](std::function<void()> t) { return post(std::move(t)); }, std::move(task), limit);
}

void FakeApp::stall_main(std::chrono::milliseconds d) {
  // The sleep holds the loop thread, so tasks queued after it wait; called on the main thread, it
  // blocks the caller itself.
  post([d] { std::this_thread::sleep_for(d); });
}

void FakeApp::on_main(std::function<void()> f) { run_on_main(std::move(f), std::chrono::hours(1)); }

void FakeApp::drain() {
  std::unique_lock lk(mu_);
  // Only tasks posted before this call are awaited.
  const auto target = posted_;
  cv_.wait(lk, [&] { return done_ >= target; });
}

void FakeApp::exit(int code) {
  std::lock_guard g(mu_);
  // Only records the code; nothing stops.
  exits_.push_back(code);
}

void FakeApp::answer_dialogs(std::vector<int> answers) {
  std::lock_guard g(mu_);
  // Replaces any answers left from an earlier script.
  answers_.assign(answers.begin(), answers.end());
}

std::vector<DialogCall> FakeApp::dialogs() const {
  std::lock_guard g(mu_);
  return dialogs_;
}

std::vector<int> FakeApp::exits() const {
  std::lock_guard g(mu_);
  return exits_;
}

std::vector<std::string> FakeApp::opened() const {
  std::lock_guard g(mu_);
  return opened_;
}

int FakeApp::message_dialog(qv::platform::DialogKind kind, const std::string& title, const std::string& text,
                            const std::vector<std::string>& buttons) {
  if (dialog_hook) {
    const DialogCall call{kind, title, text, buttons};
    {
      std::lock_guard g(mu_);
      dialogs_.push_back(call);
    }
    // The hook runs outside the lock, so it can hold a dialog open without blocking other app
    // calls; the scripted answers stay untouched.
    return dialog_hook(call);
  }
  std::lock_guard g(mu_);
  dialogs_.push_back({kind, title, text, buttons});
  if (answers_.empty()) return -1;
  const int a = answers_.front();
  answers_.pop_front();
  return a;
}

qv::platform::Outcome<qv::platform::MenuChecks, qv::platform::MenuError> FakeApp::set_menu(
    const qv::platform::MenuBar& bar) {
  std::lock_guard g(mu_);
  // before_menu runs under mu_; if it throws, the guard unlocks and the earlier menu stays.
  if (before_menu) before_menu();
  if (menu_error) return *menu_error;
  menu_ = bar;
  // Old check handles stay with whoever holds them, but menu_check no longer finds them.
  checks_.clear();
  std::map<std::string, std::shared_ptr<qv::platform::MenuCheck>> out;
  for (const auto& top : bar.tops) {
    for (const auto& item : top.items) {
      if (item.kind != qv::platform::MenuItem::Kind::Check) continue;
      const auto it = bar.checked.find(item.id);
      // Only Check items get entries, starting as bar.checked says, unchecked if absent; a
      // repeated id keeps the last one.
      auto check = std::make_shared<FakeMenuCheck>(it != bar.checked.end() && it->second);
      checks_[item.id] = check;
      out[item.id] = check;
    }
  }
  return out;
}

std::optional<qv::platform::MenuBar> FakeApp::menu() const {
  std::lock_guard g(mu_);
  return menu_;
}

std::shared_ptr<FakeMenuCheck> FakeApp::menu_check(const std::string& id) const {
  std::lock_guard g(mu_);
  const auto it = checks_.find(id);
  return it == checks_.end() ? nullptr : it->second;
}

void FakeApp::open(const std::string& target) {
  std::lock_guard g(mu_);
  opened_.push_back(target);
}

bool FakeApp::open_application(const std::string& name) {
  std::lock_guard g(mu_);
  // Recorded even when the application is not installed.
  opened_.push_back("app:" + name);
  return application_installed;
}

}  // namespace qvtest
