#include "core/hosting/docker.h"

#include <fstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/files.h"
#include "core/base/process.h"
#include "core/base/texts.h"

namespace qv::docker {

namespace fs = std::filesystem;

std::string_view log_word(DockerState s) {
  switch (s) {
    case DockerState::NotRunning: return "not-running";
    case DockerState::NotInstalled: return "not-installed";
    default: return "";
  }
}

std::string wizard_message(DockerState s) {
  const char* reason = s == DockerState::NotRunning ? texts::docker::kReasonNotRunning : texts::docker::kReasonNotInstalled;
  return std::string(reason) + "\n" + texts::docker::kWizard;
}

Result<bool> read_prefs(const fs::path& data_dir) {
  const auto file = files::read_capped(data_dir / "shell-prefs.json", kMaxPrefsFileBytes);
  // A missing or unreadable file is the usual "not chosen yet"; only a file that is not a small
  // regular one is worth a word in the log.
  if (file.kind == files::Capped::Kind::OsError) return false;
  if (!file.ok()) return Err{file.text};
  const auto j = nlohmann::json::parse(file.text, nullptr, false);
  if (!j.is_object()) return false;
  const auto it = j.find("dockerSkip");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

bool load_prefs(const fs::path& data_dir) {
  auto r = read_prefs(data_dir);
  return r && r.value();
}

Status save_prefs(const fs::path& data_dir, bool skip) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return Err{ec.message()};
  // Keys in this order, compact: {"dockerSkip":true,"v":1}
  const std::string text = std::string("{\"dockerSkip\":") + (skip ? "true" : "false") + ",\"v\":1}";
  const auto tmp = data_dir / "shell-prefs.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Err{process::os_error_text(errno)};
    out << text;
    out.flush();
    if (!out) return Err{process::os_error_text(errno)};
  }
  fs::rename(tmp, data_dir / "shell-prefs.json", ec);
  if (ec) return Err{ec.message()};
  return {};
}

bool wizard_enabled(bool docker_skip, const EnvLookup& env) {
  if (docker_skip) return false;
  for (const char* name : {"QV_SKIP_DOCKER_CHECK", "QV_DEV_ROOT", "QV_DESKTOP_SELFTEST"}) {
    if (env_flag_on(env(name))) return false;
  }
  return true;
}

std::vector<fs::path> application_candidates(const std::string& home) {
  // Docker Desktop and the usual alternatives install themselves under /opt on Linux and leave a
  // desktop entry behind; either one means "installed but not answering".
  std::vector<fs::path> v = {
      "/opt/docker-desktop",
      "/usr/share/applications/docker-desktop.desktop",
      "/opt/rancher-desktop",
      "/usr/share/applications/rancher-desktop.desktop",
  };
  v.push_back(fs::path(home) / ".local/share/applications/docker-desktop.desktop");
  v.push_back(fs::path(home) / ".local/share/applications/rancher-desktop.desktop");
  return v;
}

DockerState probe_with(const std::string& search_path, const std::vector<fs::path>& apps, const EnvLookup& env,
                       std::chrono::milliseconds limit) {
  std::string program = "docker";
  if (auto bin = env("QV_DOCKER_BIN"); bin && !trim(*bin).empty()) program = *bin;  // taken verbatim

  process::Command cmd;
  cmd.program = program;
  cmd.args = {"info", "--format", "{{.ServerVersion}}"};
  cmd.env_set = {{"PATH", search_path}};
  cmd.in = cmd.out = cmd.err = process::Stdio::Null;
  auto started = process::spawn(cmd);
  if (!started) {
    for (const auto& p : apps) {
      std::error_code ec;
      if (fs::exists(p, ec)) return DockerState::NotRunning;
    }
    return DockerState::NotInstalled;
  }
  // A probe that hangs (or cannot be asked) counts as an engine that does not answer.
  const auto st = started.value().wait_or_kill(limit);
  return st && st->code == 0 ? DockerState::Ready : DockerState::NotRunning;
}

DockerState probe(const std::string& search_path, const std::string& home, const EnvLookup& env) {
  return probe_with(search_path, application_candidates(home), env, std::chrono::seconds(6));
}

}  // namespace qv::docker
