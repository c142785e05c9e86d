#include "app/commands.h"

#include "app/log.h"
#include "app/supervisor.h"
#include "core/base/texts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

platform::CommandReply string_reply(const std::optional<std::string>& s) {
  if (!s) return {};
  return {true, nlohmann::json(*s).dump()};
}

// The address was built when it was published (the lock state fetched then, off this thread):
// answering never waits on the network or on a gateway being stopped.
std::optional<std::string> console_target(Shared& sh) { return sh.console.serve(); }

// Docker's download page, for a machine without a Docker installation.
constexpr const char* kDockerDownload = "https://www.docker.com/products/docker-desktop/";

void docker_open(platform::App& app, Shared& sh) {
  const auto state = sh.docker_state.get();
  const bool installed = state == docker::DockerState::Ready || state == docker::DockerState::NotRunning;
  const std::string target = installed ? "Docker" : kDockerDownload;
  trace(sh, fmt::format(fmt::runtime(texts::docker::kLogOpen), target));
  // An engine installed without a desktop application (plain packages) has nothing to open:
  // the download page is the useful answer then too.
  if (!installed || !app.open_application("Docker")) app.open(kDockerDownload);
}

}  // namespace

std::optional<platform::CommandReply> handle_command(platform::App& app, const std::shared_ptr<Shared>& sh,
                                                     const std::string& name) {
  if (name == "ping") return platform::CommandReply{true, "\"pong\""};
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
