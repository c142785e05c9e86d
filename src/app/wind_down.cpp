#include "app/wind_down.h"

#include <chrono>

#include "app/resident.h"
#include "core/hosting/http.h"
#include "core/hosting/output.h"
#include "core/hub/overview.h"
#include "core/update/decisions.h"

namespace qv {

void wind_down(Shared& sh, WindDownReason why) {
  sh.quitting = true;
  sh.hibernation.stop();
  if (auto sink = sh.sink.get()) {
    (*sink)->shutdown();
    // The application object goes with the loop: nothing may reach it through the sink after this.
    if (why == WindDownReason::Exit) (*sink)->release_app();
  }
  const auto grace = std::chrono::seconds(updater::kGatewayGraceSeconds);
  // A gateway the first stage started that no supervisor took over (the window stage never came
  // up) is stopped as gently as a running one, and its start mark ended, before the console
  // owner's stop waits for starts under way.
  if (auto early = sh.early_start.take(); early && early->spawned) {
    if (early->spawned->ok()) gateway::shutdown(early->spawned->value(), grace, early->runtime.tag);
    sh.console.end_start();
  }
  sh.console.stop(grace);
}

std::uint64_t running_tasks(const Console& console) {
  const auto t = console.target();
  if (!t) return 0;
  auto res = gateway::http_get_as(t->port, "/api/overview", t->token);
  if (!res || res.value().status != 200) return 0;
  const auto activity = policy::parse_activity(res.value().body);
  return activity ? activity->busy : 0;
}

}  // namespace qv
