#include "app/main_window.h"

#include "core/web/splash_fragment.h"

namespace qv {

void MainWindow::set_status(std::string_view kind, std::string_view msg) {
  // Under the lock the window is adopted with, so no status is lost in between.
  std::lock_guard g(mu_);
  fragment_ = policy::splash_fragment(kind, msg);
  if (!win_ || !url_) return;
  // A released page ignores this; its wake comes back on the latest status.
  win_->navigate(policy::with_fragment(*url_, *fragment_));
  if (kind == "error") win_->show();  // a failure must be visible even while the window is hidden
}

void MainWindow::set_title(const std::string& title) {
  std::shared_ptr<platform::Window> win;
  {
    std::lock_guard g(mu_);
    title_ = title;
    win = win_;
  }
  if (win) win->set_title(title);
}

std::string MainWindow::start_path(std::string_view asset_path) const {
  std::lock_guard g(mu_);
  return fragment_ ? policy::with_fragment(asset_path, *fragment_) : std::string(asset_path);
}

void MainWindow::adopt(std::shared_ptr<platform::Window> win, std::string_view started_on) {
  const auto url = win->url();
  if (!url) return;
  const std::string base = url->substr(0, url->find('#'));
  const auto started = started_on.find('#');
  const std::string used = started == std::string_view::npos ? "" : std::string(started_on.substr(started + 1));
  std::optional<std::string> title;
  {
    std::lock_guard g(mu_);
    win_ = win;
    url_ = base;
    // A new window is shown anyway, so an error that came first needs no show of its own.
    if (fragment_ && policy::with_fragment("", *fragment_) != "#" + used) {
      win->navigate(policy::with_fragment(base, *fragment_));
    }
    title = title_;
  }
  if (title) win->set_title(*title);
}

void MainWindow::recover_after_crash() {
  std::lock_guard g(mu_);
  if (!win_ || !url_) return;
  // The page moves on to the console by itself while the console is published; with any other
  // status it shows that status and its buttons again.
  win_->navigate(fragment_ ? policy::with_fragment(*url_, *fragment_) : *url_);
}

std::optional<std::string> MainWindow::splash_url() const {
  std::lock_guard g(mu_);
  return url_;
}

std::optional<platform::Window::Release> MainWindow::release() {
  std::shared_ptr<platform::Window> win;
  {
    std::lock_guard g(mu_);
    win = win_;
  }
  // Asked outside the lock: the answer comes from the main thread, which may want the lock.
  return win ? win->hibernate() : std::nullopt;
}

std::string MainWindow::wake_url(const std::optional<std::string>& console) const {
  if (console) return *console;
  std::lock_guard g(mu_);
  if (!url_) return {};
  return fragment_ ? policy::with_fragment(*url_, *fragment_) : *url_;
}

}  // namespace qv
