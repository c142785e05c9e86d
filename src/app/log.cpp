/*
 * Routes trace lines to the shell log once start-up has set it, otherwise to a temporary writer
 * for the data directory, and opens the logs folder.
 */
#include "app/log.h"

#include <filesystem>
#include <system_error>

namespace qv {

void trace(const Shared& sh, std::string_view text) {
  if (auto log = sh.log.get()) {
    log->write(text);
  } else {
    ShellLog(data_dir()).write(text);
  }
}

void open_logs(platform::App& app) {
  const auto dir = data_dir() / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  app.open(dir.string());
}

}  // namespace qv
