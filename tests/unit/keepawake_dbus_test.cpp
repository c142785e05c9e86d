// The keep-awake inhibitor over a private D-Bus, against python-dbusmock's logind (no portal and
// no session manager on that bus, so the fallback is what answers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/gtk/gtk.desktop.h"
#include "support/dbus_bus.h"

using namespace std::chrono_literals;
namespace gtk = qv::platform::gtk;
using qvtest::DbusMock;

namespace {

const gtk::Identity kId{"io.bellwyn.quorvel", "Quorvel"};

// Run as a child of the test (QV_TEST_HOLD_INHIBITOR set): take the inhibitor, say so, and wait to be
// killed.
[[maybe_unused]] const bool g_holder = [] {
  if (!std::getenv("QV_TEST_HOLD_INHIBITOR")) return false;
  gtk::KeepAwake k(kId, "scheduled tasks");
  auto st = k.set(true);
  std::printf("%s\n", st ? "held" : st.error().message.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}();

auto* const g_bus_env = ::testing::AddGlobalTestEnvironment(new qvtest::PrivateBus);

struct Inhibitor {
  std::string what, who, why, mode;
};

std::vector<Inhibitor> inhibitors(DbusMock& logind) {
  std::vector<Inhibitor> out;
  GVariant* r = logind.call("org.freedesktop.login1.Manager", "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"));
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(a(ssssuu))", &it);
  const gchar *what, *who, *why, *mode;
  guint32 uid, pid;
  while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) out.push_back({what, who, why, mode});
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

std::unique_ptr<DbusMock> logind() {
  return std::make_unique<DbusMock>("org.freedesktop.login1", "/org/freedesktop/login1", "logind");
}

}  // namespace

TEST(KeepAwakeDbus, OneInhibitorForTwoOnsReleasedOnOffAndWhenDropped) {
  auto mock = logind();
  {
    gtk::KeepAwake k(kId, "Quorvel: tasks running");
    ASSERT_TRUE(k.set(true));
    ASSERT_TRUE(k.set(true));
    EXPECT_TRUE(k.held());
    EXPECT_EQ(mock->calls_of("Inhibit").size(), 1u);
    auto held = inhibitors(*mock);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "idle");  // idle system sleep only: a suspend the user asks for still happens
    EXPECT_EQ(held[0].mode, "block");
    EXPECT_EQ(held[0].who, "Quorvel");
    EXPECT_EQ(held[0].why, "Quorvel: tasks running");  // the reason it was given

    ASSERT_TRUE(k.set(false));
    EXPECT_FALSE(k.held());
    EXPECT_TRUE(qvtest::wait_for([&] { return inhibitors(*mock).empty(); }));
    ASSERT_TRUE(k.set(false));  // off when not held: nothing to do

    ASSERT_TRUE(k.set(true));
    EXPECT_TRUE(qvtest::wait_for([&] { return inhibitors(*mock).size() == 1; }));
  }
  // Dropped while held (the shell's last handle going away): released.
  EXPECT_TRUE(qvtest::wait_for([&] { return inhibitors(*mock).empty(); }));
}

TEST(KeepAwakeDbus, NothingToAskGivesTheCallAndItsError) {
  gtk::KeepAwake k(kId, "scheduled tasks");
  auto st = k.set(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().call, "org.freedesktop.login1.Manager.Inhibit");
  EXPECT_FALSE(st.error().message.empty());
  EXPECT_TRUE(st.error().code.has_value());
  EXPECT_FALSE(k.held());
}

TEST(KeepAwakeDbus, GoneWhenTheHolderIsKilled) {
  auto mock = logind();
  const char* argv[] = {"/proc/self/exe", nullptr};
  GSubprocessLauncher* l = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_subprocess_launcher_setenv(l, "QV_TEST_HOLD_INHIBITOR", "1", TRUE);
  GSubprocess* child = g_subprocess_launcher_spawnv(l, argv, nullptr);
  g_object_unref(l);
  ASSERT_TRUE(child);
  GDataInputStream* in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(child));
  gchar* line = g_data_input_stream_read_line(in, nullptr, nullptr, nullptr);
  g_object_unref(in);
  EXPECT_STREQ(line, "held");
  g_free(line);
  EXPECT_EQ(inhibitors(*mock).size(), 1u);

  g_subprocess_send_signal(child, SIGKILL);
  g_subprocess_wait(child, nullptr, nullptr);
  g_object_unref(child);
  EXPECT_TRUE(qvtest::wait_for([&] { return inhibitors(*mock).empty(); }));
}
