#include "app/splash.h"

#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/policy.h"

namespace qv {

void set_splash(platform::App& app, Shared& sh, std::string_view kind, std::string_view msg) {
  // Any status change withdraws the console address until the supervisor stores a new one.
  sh.console.withdraw();
  auto win = app.window("main");
  sh.splash_url.with([&](const std::optional<std::string>& url) {
    if (!win || !url) return;
    win->navigate(policy::with_fragment(*url, policy::splash_fragment(kind, msg)));
    if (kind == "error") win->show();  // a failure must be visible even while the window is hidden
  });
}

void probe_ipc(platform::App& app, const std::filesystem::path& data_dir, std::string_view label) {
  auto win = app.window("main");
  if (!win) return;
  win->eval(
      "(function(){var b=window.__QV_IPC__;"
      "if(!b||typeof b.invoke!=='function'){location.hash='ipc=NOIPC';return;}"
      "try{Promise.resolve(b.invoke('ping')).then(function(){location.hash='ipc=ALLOWED';},"
      "function(){location.hash='ipc=DENIED';});}catch(e){location.hash='ipc=DENIED';}})();");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string fragment;
  if (auto url = win->url()) {
    if (auto hash = url->find('#'); hash != std::string::npos) fragment = url->substr(hash + 1);
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "logs", ec);
  std::ofstream out(data_dir / "logs" / "selftest.txt", std::ios::app | std::ios::binary);
  if (out) out << label << ": " << fragment << "\n";
}

}  // namespace qv
