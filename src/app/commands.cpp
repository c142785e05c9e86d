#include "app/commands.h"

#include "app/log.h"
#include "app/supervisor.h"
#include "core/gateway.h"
#include "core/policy.h"

#include <nlohmann/json.hpp>

namespace qv {
namespace {

platform::CommandReply string_reply(const std::optional<std::string>& s) {
  if (!s) return {};
  return {true, nlohmann::json(*s).dump()};
}

std::optional<std::string> console_target(Shared& sh) {
  const auto port = sh.console_port.get();
  const auto token = sh.running.with([](auto& r) -> std::optional<std::string> {
    if (!r) return std::nullopt;
    return r->token;
  });
  const bool lock = port ? gateway::lock_enabled(*port) : false;
  auto url = policy::console_target_url(port, token, lock);
  if (url) sh.console_served = true;
  return url;
}

// Docker's download page, for a machine without a Docker installation.
constexpr const char* kDockerDownload = "https://www.docker.com/products/docker-desktop/";

void docker_open(platform::App& app, Shared& sh) {
  const auto state = sh.docker_state.get();
  const bool installed = state == docker::DockerState::Ready || state == docker::DockerState::NotRunning;
  const std::string target = installed ? "Docker" : kDockerDownload;
  trace(sh, "Docker 向导:打开 " + target);
  // An engine installed without a desktop application (plain packages) has nothing to open:
  // the download page is the useful answer then too.
  if (!installed || !app.open_application("Docker")) app.open(kDockerDownload);
}

}  // namespace

std::optional<platform::CommandReply> handle_command(platform::App& app, const std::string& name) {
  auto sh = shared_of(app);
  if (name == "ping") return platform::CommandReply{true, "\"pong\""};
  if (!sh) return platform::CommandReply{false, "shell state not ready"};
  if (name == "console_target") return string_reply(console_target(*sh));
  if (name == "retry_start") {
    start_gateway(app, sh);
    return platform::CommandReply{};
  }
  if (name == "open_logs") {
    open_logs(app);
    return platform::CommandReply{};
  }
  if (name == "docker_open") {
    docker_open(app, *sh);
    return platform::CommandReply{};
  }
  if (name == "docker_recheck") {
    sh->docker_action.set(docker::DockerAction::Recheck);
    return platform::CommandReply{};
  }
  if (name == "docker_continue") {
    sh->docker_action.set(docker::DockerAction::Continue);
    return platform::CommandReply{};
  }
  return std::nullopt;
}

}  // namespace qv
