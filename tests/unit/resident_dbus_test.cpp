// The resident thread with its application sink on the real desktop services over a private D-Bus
// (python-dbusmock's notification daemon and logind, a launcher-entry listener), polling the demo
// gateway: everything a user meets with the window hidden, short of the window itself.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "app/resident.h"
#include "core/hosting/output.h"
#include "core/hosting/readiness.h"
#include "core/base/texts.h"
#include "platform/gtk/gtk.desktop.h"
#include "support/dbus_bus.h"
#include "support/fake_platform.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gtk = qv::platform::gtk;
namespace gw = qv::gateway;
using qvtest::DbusMock;
using qvtest::pump_until;

namespace {

auto* const g_bus_env = ::testing::AddGlobalTestEnvironment(new qvtest::PrivateBus);

const gtk::Identity kId{"io.bellwyn.quorvel", "Quorvel"};

// The GTK backend's services, as a bundled copy sees them (the notifier is made even though this
// program is not in a bundle).
class BusDesktop : public qv::platform::Desktop {
 public:
  std::optional<std::filesystem::path> executable() override { return "/opt/Quorvel.app/Contents/MacOS/quorvel"; }
  std::unique_ptr<qv::platform::Notifier> make_notifier(qv::platform::NotifierSetup s) override {
    return gtk::Notifier::create(std::move(s), kId);
  }
  std::unique_ptr<qv::platform::KeepAwake> make_keep_awake(const std::string& reason) override {
    return std::make_unique<gtk::KeepAwake>(kId, reason);
  }
  qv::platform::CallStatus set_badge(std::uint64_t n) override { return gtk::set_badge(kId, n); }
  qv::platform::LoginStatus login_status() override { return gtk::login_status(kId); }
  qv::platform::Outcome<qv::platform::LoginStatus, qv::platform::LoginError> set_login_item(bool on) override {
    return gtk::set_login_item(kId, on);
  }
  bool open_login_settings() override { return false; }
  qv::platform::CallStatus set_progress(std::optional<double> f) override { return gtk::set_progress(kId, f); }
};

std::string overview(int approvals, int enabled, const std::string& notify) {
  return fmt::format(R"({{"overview":{{"counts":{{"running":0,"queued":0}},"sandbox":{{"isolated":false}},
    "pendingApprovals":{},"schedule":{{"enabled":{},"unread":0}},"notify":{{{}}}}}}})",
                     approvals, enabled, notify);
}

std::size_t inhibitors(DbusMock& logind) {
  GVariant* r = logind.call("org.freedesktop.login1.Manager", "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"));
  if (!r) return 0;
  GVariant* list = g_variant_get_child_value(r, 0);
  const auto n = g_variant_n_children(list);
  g_variant_unref(list);
  g_variant_unref(r);
  return n;
}

}  // namespace

TEST(ResidentDbus, HiddenWindowPresence) {
  const fs::path node = fs::path(QV_SOURCE_DIR) / ".deps/node/bin/node";
  if (!fs::exists(node)) GTEST_SKIP() << "pinned Node 22 not installed (run scripts/bootstrap)";
  DbusMock notifications("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "notification_daemon");
  DbusMock logind("org.freedesktop.login1", "/org/freedesktop/login1", "logind");
  qvtest::LauncherListener dock;

  qvtest::TempDir t;
  const fs::path data = t / "data";
  qvtest::write_file(data / "demo-gateway.json",
                     overview(2, 1, R"("approvals":["ap-1","ap-2"],"delegated":[{"id":"ap-2","from":"小林"}])"));
  auto tail = std::make_shared<gw::OutputTail>();
  auto child = gw::spawn({node, fs::path(QV_SOURCE_DIR) / "apps/gateway/bin/qv.ts", data, "1.2.3"}, tail,
                         qvtest::env_of());
  ASSERT_TRUE(child) << child.error();
  auto ready = gw::wait_ready(child.value(), data, tail, 45s, {});
  ASSERT_TRUE(ready) << ready.error();
  const std::string first_token = ready.value().token;

  qv::ShellLog log(data);
  log.add_secret(first_token);
  auto app = std::make_shared<qvtest::FakeApp>();
  app->real_desktop = std::make_shared<BusDesktop>();
  app->add_window("main");
  auto front = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> clicks{0};
  auto sink = qv::AppSink::create(*app, front, [&] { ++clicks; }, [&](std::string_view l) { log.write(l); });

  std::mutex mu;
  qv::hub::Target target{ready.value().port, first_token};
  qv::resident::Inputs in{[&] {
                            std::lock_guard g(mu);
                            return std::optional<qv::hub::Target>(target);
                          },
                          [&] {
                            std::lock_guard g(mu);
                            auto tok = gw::reread_token(data);
                            if (!tok || *tok == target.token) return std::optional<std::string>();
                            target.token = *tok;
                            return tok;
                          },
                          log};
  qv::WaitableFlag quitting;
  std::thread resident([&] { qv::resident::run(sink, in, quitting); });
  const auto log_text = [&] { return qvtest::read_text(data / "logs" / "shell.log"); };
  const auto count = [&](const std::string& s) {
    const auto l = log_text();
    std::size_t n = 0;
    for (auto p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) ++n;
    return n;
  };

  // Two approvals, one delegated by a named sender: one notification, the badge, the inhibitor.
  const std::string body = "2 项待审批,其中 1 项来自「小林」的委托";
  ASSERT_TRUE(pump_until([&] { return count(fmt::format(fmt::runtime(qv::texts::desktop::kAccepted), "qv-approvals")) == 1; }, 20s))
      << log_text();
  auto calls = notifications.calls_of("Notify");
  ASSERT_EQ(calls.size(), 1u);
  GVariant* summary = qvtest::arg(calls[0], 3);
  GVariant* text = qvtest::arg(calls[0], 4);
  EXPECT_STREQ(g_variant_get_string(summary, nullptr), "Quorvel:有操作等你批准");
  EXPECT_EQ(g_variant_get_string(text, nullptr), body);
  g_variant_unref(summary);
  g_variant_unref(text);
  ASSERT_TRUE(pump_until([&] { return !dock.got.empty(); }));
  EXPECT_EQ(dock.got.back().count, 2);
  // The hub sets the badge before it takes the inhibitor, so the badge may arrive first.
  EXPECT_TRUE(pump_until([&] { return inhibitors(logind) == 1; }));

  // A click while the window is hidden brings it forward.
  {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(1));
    g_variant_builder_add(&args, "v", g_variant_new_string("default"));
    if (GVariant* r = notifications.call("org.freedesktop.DBus.Mock", "EmitSignal",
                                         g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked",
                                                       "us", &args)))
      g_variant_unref(r);
    EXPECT_TRUE(pump_until([&] { return clicks == 1; }));
  }

  // Approvals drop to 0 and nothing is scheduled: the notification is closed, the badge lowered,
  // the inhibitor released.
  qvtest::write_file(data / "demo-gateway.json", overview(0, 0, ""));
  ASSERT_TRUE(pump_until([&] { return notifications.calls_of("CloseNotification").size() == 1; }, 10s));
  ASSERT_TRUE(pump_until([&] { return !dock.got.empty() && dock.got.back().count == 0; }));
  EXPECT_TRUE(pump_until([&] { return inhibitors(logind) == 0; }));

  // The token file is rewritten; the gateway refuses the old token: re-read once, next poll succeeds.
  const std::string rotated = "rotated-token-aaaabbbbccccdddd";
  qvtest::write_file(data / "token", rotated + "\n");
  ASSERT_TRUE(pump_until([&] { return count(qv::texts::resident::kTokenReread) == 1; }, 10s)) << log_text();
  ASSERT_TRUE(pump_until([&] { return count(qv::texts::hub::kPollRecovered) == 1; }, 10s)) << log_text();
  EXPECT_EQ(count(qv::texts::resident::kTokenReread), 1u);

  // Quit: badge to 0 and the inhibitor gone before the thread ends.
  qvtest::write_file(data / "demo-gateway.json", overview(1, 1, ""));
  ASSERT_TRUE(pump_until([&] { return inhibitors(logind) == 1; }, 10s));
  quitting = true;
  resident.join();
  EXPECT_EQ(inhibitors(logind), 0u);
  EXPECT_EQ(count(qv::texts::resident::kAwakeOffQuit), 1u);
  ASSERT_TRUE(pump_until([&] { return !dock.got.empty() && dock.got.back().count == 0; }));

  const auto l = log_text();
  EXPECT_EQ(l.find(first_token), std::string::npos);
  EXPECT_EQ(l.find(rotated), std::string::npos);
  gw::shutdown(child.value(), 15s, "");
}

// The exit path releases the inhibitor without waiting on a portal that is slow to answer: the
// poll inside that call releases it on its way out.
TEST(ResidentDbus, ShutdownDoesNotWaitForAHangingInhibitor) {
  DbusMock portal("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                  QV_SOURCE_DIR "/tests/support/dbusmock/slow_portal.py");
  auto app = std::make_shared<qvtest::FakeApp>();
  app->real_desktop = std::make_shared<BusDesktop>();
  app->add_window("main");
  std::mutex mu;
  std::vector<std::string> lines;
  auto sink = qv::AppSink::create(*app, std::make_shared<std::atomic<bool>>(false), [] {}, [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });

  auto poll = std::async(std::launch::async, [&] { return sink->set_awake(true); });
  std::this_thread::sleep_for(300ms);  // the poll is now waiting for the portal's answer
  sink->shutdown();
  EXPECT_EQ(poll.wait_for(0s), std::future_status::timeout) << "shutdown waited for the inhibitor call";
  ASSERT_TRUE(poll.get());
  std::lock_guard g(mu);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), qv::texts::resident::kAwakeOffQuit), 1);
  sink->release_app();
}
