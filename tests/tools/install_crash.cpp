// Runs one update install on a bundle in the order the update flow uses (clean-up of an earlier
// attempt, receipt, backup, install, check of the result), printing "step NAME" at every boundary.
// At the boundary named STOP it prints "stopped NAME" and waits there to be killed, so that a test
// can SIGKILL a real install at a known point.
//
// usage: install_crash BUNDLE DATA_DIR PACKAGE CURRENT OFFERED [STOP] [--no-exchange]
// Steps: receipt, backup-copying, backup-copied, backed-up, extracted, swapped (or moved-aside on
// the two-rename route), installed. Prints "log LINE" for log lines and "outcome N" at the end
// (exit 0 for Installed).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/update/package_guard.h"
#include "core/update/install.h"
#include "core/update/recovery.h"

namespace {

void say(std::string_view what, std::string_view name) {
  std::string line(what);
  line += ' ';
  line += name;
  line += '\n';
  // Straight to the descriptor: nothing may wait in a buffer when the kill comes.
  (void)!::write(1, line.data(), line.size());
}

std::string g_stop;

void boundary(std::string_view name) {
  say("step", name);
  if (name != g_stop) return;
  say("stopped", name);
  for (;;) ::pause();
}

std::vector<std::uint8_t> read_all(const char* path) {
  std::vector<std::uint8_t> out;
  FILE* f = std::fopen(path, "rb");
  if (!f) return out;
  unsigned char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace qv;
  if (argc < 6) {
    std::fprintf(stderr, "usage: install_crash BUNDLE DATA_DIR PACKAGE CURRENT OFFERED [STOP] [--no-exchange]\n");
    return 2;
  }
  const fs::path bundle = argv[1], data = argv[2];
  const std::string current = argv[4], offered = argv[5];
  updater::InstallSeam seam;
  for (int i = 6; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-exchange") == 0)
      seam.no_exchange = true;
    else
      g_stop = argv[i];
  }
  const auto package = read_all(argv[3]);
  if (package.empty()) return 3;
  auto log = [](std::string_view line) { say("log", line); };
  seam.log = log;
  seam.at = [](std::string_view name) -> Status {
    boundary(name);
    return {};
  };

  for (const auto& line : update_recovery::recover(bundle, data).lines) log(line);
  const updater::Receipt receipt{updater::iso_utc(static_cast<std::uint64_t>(::time(nullptr))), current,
                                 updater::sha256_hex(package), "", std::nullopt, offered};
  if (!updater::write_receipt(data, receipt)) return 4;
  boundary("receipt");
  auto backup = update_guard::prepare_backup(bundle, boundary);
  if (!backup) return 5;
  boundary("backed-up");
  auto install = [&](std::span<const std::uint8_t> p) { return updater::install_package(p, bundle, seam); };
  const auto outcome = update_guard::finish_install(install, package, bundle, backup.value(), current, offered);
  if (outcome.kind == update_guard::Outcome::Installed) boundary("installed");
  else updater::remove_receipt(data);
  say("outcome", std::to_string(static_cast<int>(outcome.kind)) + " " + outcome.error);
  return outcome.kind == update_guard::Outcome::Installed ? 0 : 1;
}
