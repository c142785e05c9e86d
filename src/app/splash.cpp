#include "app/splash.h"

#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv {

namespace {
// How long the self-test waits for the page it is meant to ask.
constexpr auto kProbeLimit = std::chrono::seconds(12);
}  // namespace

void set_splash(Shared& sh, std::string_view kind, std::string_view msg) {
  sh.console.withdraw();
  sh.main.set_status(kind, msg);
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
