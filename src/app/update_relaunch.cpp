/*
 * Restarts the shell after an update, or after an update failed in a way that allows a restart.
 * The shell's own arguments are read from /proc/self/cmdline, and updater::start_relaunch is asked
 * to start the executable with them, given this process's id. The application then exits whether
 * or not the start succeeded. Also derives the staging area from the running executable's bundle.
 */
#include "app/update_relaunch.h"

#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/process.h"
#include "core/base/texts.h"

namespace qv::update_flow {

namespace text = qv::texts::update_flow;

namespace {

// This process's arguments after the first, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Splits on NUL bytes: "qv\0--x\0" gives "qv" and "--x", with no empty entry for the final NUL
  // because the loop stops at the end.
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Drops the program name, keeping only what follows it.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

std::optional<Staging> prepare_staging(const std::function<void(std::string_view)>& log) {
  const auto exe = process::current_exe();
  if (!exe) return std::nullopt;
  return prepare_staging(updater::app_bundle_of(exe.value()), log);
}

void relaunch(platform::App& app, const std::filesystem::path& exe, const std::function<void(std::string_view)>& log) {
  if (auto child = updater::start_relaunch(::getpid(), exe, own_arguments()); !child) {
    log(fmt::format(fmt::runtime(text::kLogRelaunchFailed), child.error()));
  } else {
    log(text::kLogRelaunch);
  }
  // Exits even when the new process could not be started, so the shell does not keep running from
  // a replaced bundle.
  app.exit(0);
}

void relaunch(platform::App& app, const std::function<void(std::string_view)>& log) {
  const auto exe = process::current_exe();
  if (!exe) {
    log(fmt::format(fmt::runtime(text::kLogNoExe), exe.error()));
    app.exit(0);
    return;
  }
  relaunch(app, exe.value(), log);
}

}  // namespace qv::update_flow
