#include "app/splash.h"

#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/web/splash_fragment.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv {

namespace {
// How long the self-test waits for the page it is meant to ask.
constexpr auto kProbeLimit = std::chrono::seconds(12);
}  // namespace

void set_splash(platform::App& app, Shared& sh, std::string_view kind, std::string_view msg) {
  // Any status change withdraws the console address until the supervisor stores a new one.
  sh.console.withdraw();
  sh.splash.with([&](SplashPage& page) {
    // Kept under the same lock the new window's address is recorded with, so none is lost; the
    // window is looked up here too, as it exists by the time its address is recorded.
    page.fragment = policy::splash_fragment(kind, msg);
    if (!page.url) return;
    auto win = app.window("main");
    if (!win) return;
    win->navigate(policy::with_fragment(*page.url, *page.fragment));
    if (kind == "error") win->show();  // a failure must be visible even while the window is hidden
  });
}

std::string splash_start_path(const Shared& sh, std::string_view asset_path) {
  const auto fragment = sh.splash.get().fragment;
  return fragment ? policy::with_fragment(asset_path, *fragment) : std::string(asset_path);
}

void adopt_splash_window(Shared& sh, platform::Window& win, std::string_view started_on) {
  const auto url = win.url();
  if (!url) return;
  const std::string base = url->substr(0, url->find('#'));
  const auto started = started_on.find('#');
  const std::string used = started == std::string_view::npos ? "" : std::string(started_on.substr(started + 1));
  std::optional<std::string> title;
  sh.splash.with([&](SplashPage& page) {
    page.url = base;
    // A new window is shown anyway, so an error that came first needs no show of its own.
    if (page.fragment && policy::with_fragment("", *page.fragment) != "#" + used) {
      win.navigate(policy::with_fragment(base, *page.fragment));
    }
    title = page.title;
  });
  if (title) win.set_title(*title);
}

void set_window_title(platform::App& app, Shared& sh, const std::string& title) {
  sh.splash.with([&](SplashPage& page) { page.title = title; });
  if (auto win = app.window("main")) win->set_title(title);
}

void probe_ipc(platform::App& app, const std::filesystem::path& data_dir, std::string_view label,
               std::string_view page) {
  auto win = app.window("main");
  if (!win) return;
  // The script answers only in the page it is meant for: a page still on its way out (a slow
  // console keeps the splash page on screen) must not answer for the one that replaces it.
  const std::string script = fmt::format(
      "(function(){{if(location.href.indexOf({})!==0)return;var b=window.__QV_IPC__;"
      "if(!b||typeof b.invoke!=='function'){{location.hash='ipc=NOIPC';return;}}"
      "try{{Promise.resolve(b.invoke('ping')).then(function(){{location.hash='ipc=ALLOWED';}},"
      "function(){{location.hash='ipc=DENIED';}});}}catch(e){{location.hash='ipc=DENIED';}}}})();",
      nlohmann::json(std::string(page)).dump());
  std::string answer = "ipc=UNDETERMINED";
  const auto until = std::chrono::steady_clock::now() + kProbeLimit;
  do {
    win->eval(script);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto url = win->url().value_or("");
    const auto hash = url.find('#');
    if (url.rfind(page, 0) == 0 && hash != std::string::npos && url.compare(hash + 1, 4, "ipc=") == 0) {
      answer = url.substr(hash + 1);
      break;
    }
  } while (std::chrono::steady_clock::now() < until);
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "logs", ec);
  std::ofstream out(data_dir / "logs" / "selftest.txt", std::ios::app | std::ios::binary);
  if (out) out << label << ": " << answer << "\n";
}

}  // namespace qv
