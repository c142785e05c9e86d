#include "app/log.h"

#include <filesystem>
#include <system_error>

namespace qv {

std::shared_ptr<Shared> shared_of(const platform::App& app) {
  return std::static_pointer_cast<Shared>(app.managed());
}

void trace(const Shared& sh, std::string_view text) {
  if (auto log = sh.log.get()) {
    log->write(text);
  } else {
    ShellLog(data_dir()).write(text);
  }
}

void trace(const platform::App& app, std::string_view text) {
  if (auto sh = shared_of(app)) {
    trace(*sh, text);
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
