#include "app/wind_down.h"

#include <chrono>

#include "app/resident.h"
#include "core/hosting/http.h"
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
  sh.console.stop(std::chrono::seconds(updater::kGatewayGraceSeconds));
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
