// The real demo gateway on the pinned Node 22, through spawn, wait_ready and the loopback client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hosting/launch_plan.h"
#include "core/hub/overview.h"
#include "core/hosting/output.h"
#include "core/hosting/http.h"
#include "core/hosting/readiness.h"
#include "support/fake_gateways/harness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gw = qv::gateway;
using qvtest::TempDir;

namespace {

// Both paths are resolved under the source tree, and each test skips when the Node binary is
// absent.
const fs::path kNode = fs::path(QV_SOURCE_DIR) / ".deps/node/bin/node";
const fs::path kScript = fs::path(QV_SOURCE_DIR) / "apps/gateway/bin/qv.ts";

}  // namespace

TEST(DemoGateway, ServesTheConsoleAndStopsWhenItsInputCloses) {
  if (!fs::exists(kNode)) GTEST_SKIP() << "pinned Node 22 not installed (run scripts/bootstrap)";
  TempDir t;
  const fs::path data = t / "data";
  auto tail = std::make_shared<gw::OutputTail>();
  gw::Runtime rt{kNode, kScript, data, "1.2.3"};
  auto child = gw::spawn(rt, tail, qvtest::env_of());
  ASSERT_TRUE(child) << child.error();
  auto& ch = child.value();

  // Waits up to 45 s for the child to become ready, then takes the port and token that it reports.
  auto ready = gw::wait_ready(ch, data, tail, 45s, {});
  ASSERT_TRUE(ready) << ready.error();
  const auto port = ready.value().port;
  const auto token = ready.value().token;
  EXPECT_EQ(token.size(), 64u);
  // Reading the token file again must give the token that readiness reported.
  EXPECT_EQ(gw::reread_token(data), token);
  EXPECT_TRUE(fs::is_directory(data / "runtime/sandbox"));
  // Polled through the output tail, because the child writes this line on its own schedule.
  EXPECT_TRUE(qvtest::wait_for([&] { return qvtest::tail_has(tail, "listening on 127.0.0.1:" + std::to_string(port)); }));

  // The overview needs the token.
  auto overview = gw::http_get_as(port, "/api/overview", token, "desktop");
  ASSERT_TRUE(overview) << overview.error();
  ASSERT_EQ(overview.value().status, 200);
  EXPECT_EQ(qv::policy::parse_isolated(overview.value().body), false);
  EXPECT_EQ(qv::policy::parse_activity(overview.value().body), (qv::policy::Activity{0, 0}));
  auto body = nlohmann::json::parse(overview.value().body);
  EXPECT_TRUE(body["notify"]["inbox"]["items"].is_array());
  // The three bad tokens are no token, one extra character and one character missing; each must
  // get 401, so the gateway compares the whole token and not a prefix.
  for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>(token + "0"),
                                                std::optional<std::string>(token.substr(1))}) {
    auto refused = gw::http_get_as(port, "/api/overview", bad);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused.value().status, 401);
  }

  // The console page and the lock status need nothing.
  auto page = gw::http_get_as(port, "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page.value().body.find("Quorvel 控制台"), std::string::npos);
  EXPECT_FALSE(gw::lock_enabled(port));

  // demo-gateway.json is read on every request; a rewritten token file is the accepted token.
  qvtest::write_file(data / "demo-gateway.json", R"({"lock":{"enabled":true},
    "overview":{"counts":{"running":2,"queued":1},"pendingApprovals":4,"sandbox":{"isolated":true}}})");
  qvtest::write_file(data / "token", "rotated-token-0123456789\n");
  EXPECT_TRUE(gw::lock_enabled(port));
  EXPECT_EQ(gw::http_get_as(port, "/api/overview", token).value().status, 401);
  auto changed = gw::http_get_as(port, "/api/overview", gw::reread_token(data));
  ASSERT_TRUE(changed);
  EXPECT_EQ(qv::policy::parse_activity(changed.value().body), (qv::policy::Activity{3, 4}));
  EXPECT_EQ(qv::policy::parse_isolated(changed.value().body), true);

  // Closing its input is enough: it leaves on its own, well inside the grace period.
  const auto t0 = std::chrono::steady_clock::now();
  // The 15 s grace is far above the 5 s bound checked next, so passing shows that the child left
  // on its own after its input closed.
  gw::shutdown(ch, 15s, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto st = ch.try_wait();
  ASSERT_TRUE(st && st.value());
  EXPECT_EQ(st.value()->code, 0);
  EXPECT_FALSE(st.value()->signal);
  // The console.json file must be gone after a clean exit with code 0 and no signal.
  EXPECT_FALSE(fs::exists(data / "console.json"));
  EXPECT_NE(qvtest::read_text(data / "logs/gateway.log").find("listening on 127.0.0.1:"), std::string::npos);
}

TEST(DemoGateway, RefusesUnknownArguments) {
  if (!fs::exists(kNode)) GTEST_SKIP() << "pinned Node 22 not installed (run scripts/bootstrap)";
  qv::process::Command c;
  c.program = kNode.string();
  // Valid serve arguments followed by a single unknown flag.
  c.args = {"--experimental-strip-types", "--disable-warning=ExperimentalWarning", kScript.string(),
            "serve", "--port", "0", "--data", "/tmp/x", "--backend", "auto", "--allow-unconfigured", "--verbose"};
  c.err = qv::process::Stdio::Pipe;
  auto child = qv::process::spawn(c);
  ASSERT_TRUE(child) << child.error();
  int fd = child.value().take_stderr();
  std::string err;
  char buf[1024];
  // Stderr is drained to EOF before the wait, so a child blocked on a full pipe cannot stall the
  // wait.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(child.value().wait()->code, 2);
  EXPECT_EQ(err.rfind("qv: unknown option: --verbose\n", 0), 0u) << err;
}
