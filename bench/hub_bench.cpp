// CPU cost of the resident hub while the window is hidden: the hub polls the demo gateway on the
// resident thread's cadence (one poll, then fifty 100 ms steps) for a while, and this prints the
// CPU time it took beside the gateway's own CPU time over the same wall-clock span. The hub runs
// here without the window shell around it (a sink that does nothing), so the figure is the
// polling loop's own share; the demo gateway is the pinned Node 22 running apps/gateway/bin/qv.ts.
//
//   hub_bench [seconds]   (default 60)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/hosting/output.h"
#include "core/hosting/readiness.h"
#include "core/hub/hub.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class NullSink : public qv::hub::Sink {
 public:
  qv::Status set_badge(std::uint64_t) override { return {}; }
  qv::Status set_awake(bool) override { return {}; }
  qv::Result<qv::notify::Delivery> post(const qv::notify::Notice&) override { return qv::notify::Delivery::Sent; }
  void clear(const std::string&) override {}
  void log(std::string_view) override {}
};

double self_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a running process, from /proc/<pid>/stat.
double proc_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const fs::path node = fs::path(QV_SOURCE_DIR) / ".deps/node/bin/node";
  if (!fs::exists(node)) {
    std::fprintf(stderr, "hub_bench: pinned Node 22 not installed (run scripts/bootstrap)\n");
    return 1;
  }
  char tmpl[] = "/tmp/qv-hub-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path data = fs::path(tmpl) / "data";
  fs::create_directories(data);
  // A busy overview, so every poll parses lists and computes notices.
  std::ofstream(data / "demo-gateway.json") << R"({"overview": {
    "counts": {"running": 1, "queued": 2}, "sandbox": {"isolated": false}, "pendingApprovals": 2,
    "schedule": {"enabled": 1, "unread": 1},
    "notify": {"approvals": ["ap-1", "ap-2"], "delegated": [{"id": "ap-2", "from": "小林"}],
      "unread": [{"id": "run-7", "job": "日报"}], "disabled": [], "delegatedDone": [],
      "inbox": {"pending": 1, "items": [{"id": "mail-3", "from": "小林"}]},
      "receipts": [{"id": "r-1", "from": "小林", "outcome": "accepted"}]}}})";

  auto tail = std::make_shared<qv::gateway::OutputTail>();
  auto env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto child = qv::gateway::spawn({node, fs::path(QV_SOURCE_DIR) / "apps/gateway/bin/qv.ts", data, "0.0.0"}, tail, env);
  if (!child) {
    std::fprintf(stderr, "hub_bench: %s\n", child.error().c_str());
    return 1;
  }
  auto ready = qv::gateway::wait_ready(child.value(), data, tail, 45s, {});
  if (!ready) {
    std::fprintf(stderr, "hub_bench: %s\n", ready.error().c_str());
    qv::gateway::shutdown(child.value(), 5s, "");
    return 1;
  }
  std::this_thread::sleep_for(2s);  // let the gateway's start-up work settle

  qv::hub::Hub hub(std::make_shared<NullSink>());
  const qv::hub::Target target{ready.value().port, ready.value().token};
  const pid_t gw_pid = child.value().pid();
  const double self0 = self_cpu_seconds(), gw0 = proc_cpu_seconds(gw_pid);
  const auto t0 = std::chrono::steady_clock::now(), end = t0 + std::chrono::seconds(seconds);
  int polls = 0;
  while (std::chrono::steady_clock::now() < end) {
    hub.tick(target);
    ++polls;
    for (int i = 0; i < 50 && std::chrono::steady_clock::now() < end; ++i) std::this_thread::sleep_for(100ms);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double self = self_cpu_seconds() - self0, gw = proc_cpu_seconds(gw_pid) - gw0;

  std::printf("hub_bench: %.1f s, %d polls of /api/overview on the demo gateway\n", wall, polls);
  std::printf("  hub (poll + parse + apply + 100 ms steps): %8.2f ms CPU = %.4f %% of one core (goal <= 0.05 %%)\n",
              self * 1e3, 100.0 * self / wall);
  std::printf("  demo gateway, same span:                   %8.2f ms CPU = %.4f %% of one core\n", gw * 1e3,
              100.0 * gw / wall);
  if (gw > 0) std::printf("  hub / gateway: %.3f\n", self / gw);

  qv::gateway::shutdown(child.value(), 15s, "");
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
