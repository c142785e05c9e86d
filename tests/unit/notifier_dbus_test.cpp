// System notifications over a private D-Bus, against python-dbusmock's notification daemon.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "core/base/texts.h"
#include "platform/gtk/gtk.desktop.h"
#include "platform/gtk/gtk.shell.h"
#include "support/dbus_bus.h"
#include "support/log_lines.h"

using namespace std::chrono_literals;
namespace gtk = qv::platform::gtk;
namespace tx = qv::texts::desktop;
using qvtest::arg;
using qvtest::DbusMock;
using qvtest::pump_for;
using qvtest::pump_until;

namespace {

auto* const g_bus_env = ::testing::AddGlobalTestEnvironment(new qvtest::PrivateBus);

constexpr const char* kIface = "org.freedesktop.Notifications";
const gtk::Identity kId{"io.bellwyn.quorvel", "Quorvel"};

std::string f(const char* tmpl, auto&&... args) { return fmt::format(fmt::runtime(tmpl), args...); }

using Lines = qvtest::LogLines;

// What one Notify call carried.
struct NotifyCall {
  std::string app, icon, summary, body, entry;
  std::uint32_t replaces = 0;
  std::vector<std::string> actions;
  int urgency = -1;
};

NotifyCall notify_call(GVariant* av) {
  NotifyCall c;
  auto str = [&](gsize i) {
    GVariant* v = arg(av, i);
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  };
  c.app = str(0);
  GVariant* r = arg(av, 1);
  c.replaces = g_variant_get_uint32(r);
  g_variant_unref(r);
  c.icon = str(2);
  c.summary = str(3);
  c.body = str(4);
  GVariant* acts = arg(av, 5);
  for (gsize i = 0; i < g_variant_n_children(acts); ++i) {
    GVariant* a = g_variant_get_child_value(acts, i);
    c.actions.emplace_back(g_variant_get_string(a, nullptr));
    g_variant_unref(a);
  }
  g_variant_unref(acts);
  GVariant* hints = arg(av, 6);
  if (GVariant* e = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING)) {
    c.entry = g_variant_get_string(e, nullptr);
    g_variant_unref(e);
  }
  if (GVariant* u = g_variant_lookup_value(hints, "urgency", G_VARIANT_TYPE_BYTE)) {
    c.urgency = g_variant_get_byte(u);
    g_variant_unref(u);
  }
  g_variant_unref(hints);
  return c;
}

std::vector<NotifyCall> notify_calls(DbusMock& m) {
  std::vector<NotifyCall> out;
  for (GVariant* av : m.calls_of("Notify")) {
    out.push_back(notify_call(av));
    g_variant_unref(av);
  }
  return out;
}

std::vector<std::uint32_t> close_calls(DbusMock& m) {
  std::vector<std::uint32_t> out;
  for (GVariant* av : m.calls_of("CloseNotification")) {
    GVariant* v = arg(av, 0);
    out.push_back(static_cast<std::uint32_t>(g_variant_get_int32(v)));
    g_variant_unref(v);
    g_variant_unref(av);
  }
  return out;
}

std::unique_ptr<DbusMock> notification_daemon() {
  return std::make_unique<DbusMock>(kIface, "/org/freedesktop/Notifications", "notification_daemon");
}

const qv::notify::Notice kApprovals{"Quorvel:有操作等你批准", "2 项待审批", "qv-approvals"};
const qv::notify::Notice kInbox{"Quorvel:收到新的寄件", "收件箱来了 1 份新寄件。", "qv-inbox"};

}  // namespace

// A session whose notification server starts after the shell: notices wait for it, one per kind,
// and are delivered when it appears; a server that goes and comes back is asked again.
TEST(NotifierDbus, ALateServerGetsTheQueueAndAReturningOneIsAskedAgain) {
  Lines lines;
  auto n = gtk::Notifier::create({nullptr, [] {}, lines.report(), tx::kOpenAction, tx::kRefused}, kId);
  ASSERT_TRUE(n->post({kApprovals.title, "1 项待审批", "qv-approvals"}));
  ASSERT_TRUE(n->post(kInbox));
  ASSERT_TRUE(n->post(kApprovals));  // the newer of a kind replaces the one waiting
  ASSERT_TRUE(pump_until([&] { return lines.count(tx::kNoServer) == 1; }));
  pump_for(1500ms);
  EXPECT_FALSE(lines.any_starting(f(tx::kAuthResult, "")));
  EXPECT_FALSE(lines.any_starting(f(tx::kAuthError, "")));

  auto mock = notification_daemon();
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-approvals")) == 1; }));
  const std::string appeared(tx::kServerAppeared);
  EXPECT_TRUE(lines.any_starting(appeared.substr(0, appeared.find("{}"))));
  EXPECT_EQ(lines.count(f(tx::kAuthResult, tx::kAllowed)), 1u);
  auto calls = notify_calls(*mock);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, kInbox.title);
  EXPECT_EQ(calls[1].body, kApprovals.body);

  // The server goes: posts wait again; the next one is asked anew and replaces nothing it never showed.
  mock.reset();
  ASSERT_TRUE(pump_until([&] { return lines.count(tx::kServerGone) == 1; }));
  ASSERT_TRUE(n->post(kApprovals));
  EXPECT_EQ(lines.count(f(tx::kQueued, "qv-approvals")), 3u);
  mock = notification_daemon();
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-approvals")) == 2; }));
  EXPECT_EQ(lines.count(f(tx::kAuthResult, tx::kAllowed)), 2u);
  calls = notify_calls(*mock);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(lines.count(tx::kNoServer), 1u);
}

// A server that cannot say who it is refuses: the waiting notices are dropped and posts fail until
// another server takes its place.
TEST(NotifierDbus, AServerThatCannotAnswerRefusesUntilReplaced) {
  Lines lines;
  std::unique_ptr<gtk::Notifier> n;
  {
    auto broken = notification_daemon();
    if (GVariant* r = broken->call("org.freedesktop.DBus.Mock", "AddMethod",
                                   g_variant_new("(sssss)", kIface, "GetServerInformation", "", "ssss",
                                                 "raise dbus.exceptions.DBusException('no', name='org.example.No')")))
      g_variant_unref(r);
    n = gtk::Notifier::create({nullptr, [] {}, lines.report(), tx::kOpenAction, tx::kRefused}, kId);
    ASSERT_TRUE(n->post(kApprovals));
    ASSERT_TRUE(n->post(kInbox));
    ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAuthResult, tx::kNotAllowed)) == 1; }));
    EXPECT_TRUE(lines.any_starting(f(tx::kAuthError, "")));
    EXPECT_EQ(lines.count(f(tx::kDropped, 2)), 1u);
    auto st = n->post(kApprovals);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), tx::kRefused);
  }
  ASSERT_TRUE(pump_until([&] { return lines.count(tx::kServerGone) == 1; }));
  auto mock = notification_daemon();
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAuthResult, tx::kAllowed)) == 1; }));
  ASSERT_TRUE(n->post(kInbox));
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-inbox")) == 1; }));
}

TEST(NotifierDbus, WaitingThenAllowedDeliversTheQueueInOrder) {
  auto mock = notification_daemon();
  Lines lines;
  auto front = std::make_shared<std::atomic<bool>>(false);
  auto n = gtk::Notifier::create({front, [] {}, lines.report(), tx::kOpenAction, tx::kRefused}, kId);
  ASSERT_TRUE(n->post(kApprovals));
  ASSERT_TRUE(n->post(kInbox));
  EXPECT_EQ(lines.count(f(tx::kQueued, "qv-inbox")), 1u);
  EXPECT_TRUE(notify_calls(*mock).empty());  // nothing goes out before the server has answered

  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-inbox")) == 1; }));
  EXPECT_EQ(lines.count(f(tx::kAuthResult, tx::kAllowed)), 1u);
  EXPECT_TRUE(lines.any_starting(f(tx::kSettings, "mock-notify", "1.0", "test vendor", "1.1", "body")));
  auto calls = notify_calls(*mock);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, kApprovals.title);
  EXPECT_EQ(calls[1].summary, kInbox.title);
  EXPECT_EQ(calls[0].body, kApprovals.body);
  EXPECT_EQ(calls[0].app, "Quorvel");
  EXPECT_EQ(calls[0].icon, "io.bellwyn.quorvel");
  EXPECT_EQ(calls[0].entry, "io.bellwyn.quorvel");
  EXPECT_EQ(calls[0].replaces, 0u);
  ASSERT_FALSE(calls[0].actions.empty());
  EXPECT_EQ(calls[0].actions[0], "default");
  EXPECT_EQ(calls[0].urgency, 1);  // window not in front: a banner
}

TEST(NotifierDbus, ReplaceByKindClearAndClick) {
  auto mock = notification_daemon();
  Lines lines;
  auto front = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> clicks{0};
  auto n = gtk::Notifier::create({front, [&] { ++clicks; }, lines.report(), tx::kOpenAction, tx::kRefused}, kId);
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAuthResult, tx::kAllowed)) == 1; }));

  // Allowed: delivered at once. The server's ids are remembered per kind.
  ASSERT_TRUE(n->post(kApprovals));
  ASSERT_TRUE(n->post(kInbox));
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-inbox")) == 1; }));
  front->store(true);
  ASSERT_TRUE(n->post({kApprovals.title, "3 项待审批 <b>&", "qv-approvals"}));
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-approvals")) == 2; }));
  auto calls = notify_calls(*mock);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[1].replaces, 0u);
  EXPECT_EQ(calls[2].replaces, 1u);                         // replaces the approvals notice
  EXPECT_EQ(calls[2].body, "3 项待审批 &lt;b&gt;&amp;");     // the mock reads markup
  EXPECT_EQ(calls[2].urgency, 0);                           // window in front: listed, no banner

  // A click on ours brings the window forward; a click on someone else's does nothing.
  for (std::uint32_t id : {2u, 77u}) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string("default"));
    if (GVariant* r = mock->call("org.freedesktop.DBus.Mock", "EmitSignal",
                                 g_variant_new("(sssav)", kIface, "ActionInvoked", "us", &args)))
      g_variant_unref(r);
  }
  ASSERT_TRUE(pump_until([&] { return clicks == 1; }));
  pump_for(200ms);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(lines.count(f(tx::kClicked, "qv-inbox")), 1u);

  // Clear closes the remembered one; the next notice of that kind is a new one.
  n->clear("qv-approvals");
  n->clear("qv-disabled");  // never shown: nothing to close
  ASSERT_TRUE(pump_until([&] { return close_calls(*mock) == std::vector<std::uint32_t>{1}; }));
  ASSERT_TRUE(n->post(kApprovals));
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-approvals")) == 3; }));
  calls = notify_calls(*mock);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].replaces, 0u);

  // The server closing a notice (the user dismissed it) makes us forget its id too.
  GVariantBuilder closed;
  g_variant_builder_init(&closed, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&closed, "v", g_variant_new_uint32(2));
  g_variant_builder_add(&closed, "v", g_variant_new_uint32(2));
  if (GVariant* r = mock->call("org.freedesktop.DBus.Mock", "EmitSignal",
                               g_variant_new("(sssav)", kIface, "NotificationClosed", "uu", &closed)))
    g_variant_unref(r);
  pump_for(200ms);
  ASSERT_TRUE(n->post(kInbox));
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-inbox")) == 2; }));
  calls = notify_calls(*mock);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].replaces, 0u);
}

// Posts of one kind made before the server has answered the first: each waits for the answer
// before it goes, so it replaces that notification rather than standing beside it for good.
TEST(NotifierDbus, QuickPostsOfAKindLeaveOneNotification) {
  auto mock = notification_daemon();
  Lines lines;
  auto n = gtk::Notifier::create({nullptr, nullptr, lines.report(), tx::kOpenAction, tx::kRefused}, kId);
  // Before the server has answered the question about itself, a post is only queued.
  auto first = n->post(kApprovals);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value(), qv::notify::Delivery::Queued);
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-approvals")) == 1; }));
  mock->clear_calls();

  // No answer can arrive between these: the main context is not run.
  for (const char* body : {"3 项待审批", "4 项待审批", "5 项待审批"}) {
    auto r = n->post({kApprovals.title, body, "qv-approvals"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), qv::notify::Delivery::Sent);
  }
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-approvals")) == 3; }));
  pump_for(200ms);
  const auto calls = notify_calls(*mock);
  ASSERT_EQ(calls.size(), 2u) << "the middle one was superseded while it waited";
  EXPECT_EQ(calls[0].replaces, 1u);
  EXPECT_EQ(calls[1].replaces, 1u);
  EXPECT_EQ(calls[1].body, "5 项待审批");
}

namespace {

void emit(DbusMock& mock, const char* member, std::uint32_t id, const char* text) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
  g_variant_builder_add(&args, "v", g_variant_new_string(text));
  if (GVariant* r = mock.call("org.freedesktop.DBus.Mock", "EmitSignal",
                              g_variant_new("(sssav)", kIface, member, "us", &args)))
    g_variant_unref(r);
}

}  // namespace

// The server's activation token (sent just before the click) is what brings the window forward on
// Wayland: each click gets the token of its own notification, once, and only while it runs.
TEST(NotifierDbus, AClickCarriesTheActivationTokenOfItsNotification) {
  auto mock = notification_daemon();
  Lines lines;
  std::vector<std::string> held;  // the token a present() would use, at each click
  auto n = gtk::Notifier::create({nullptr, [&] { held.push_back(gtk::held_activation_token()); }, lines.report(), tx::kOpenAction, tx::kRefused}, kId);
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAuthResult, tx::kAllowed)) == 1; }));
  ASSERT_TRUE(n->post(kApprovals));
  ASSERT_TRUE(n->post(kInbox));
  ASSERT_TRUE(pump_until([&] { return lines.count(f(tx::kAccepted, "qv-inbox")) == 1; }));

  emit(*mock, "ActivationToken", 1, "token-of-1");
  emit(*mock, "ActivationToken", 2, "token-of-2");
  emit(*mock, "ActionInvoked", 2, "default");
  emit(*mock, "ActionInvoked", 2, "default");  // its token was used up
  emit(*mock, "ActionInvoked", 1, "default");
  ASSERT_TRUE(pump_until([&] { return held.size() == 3; }));
  EXPECT_EQ(held, (std::vector<std::string>{"token-of-2", "", "token-of-1"}));
  EXPECT_EQ(gtk::held_activation_token(), "");
}

TEST(NotifierDbus, TheServerRefusingANoticeIsLogged) {
  auto mock = notification_daemon();
  if (GVariant* r = mock->call("org.freedesktop.DBus.Mock", "AddMethod",
                               g_variant_new("(sssss)", kIface, "Notify", "susssasa{sv}i", "u",
                                             "raise dbus.exceptions.DBusException('full', name='org.example.Full')")))
    g_variant_unref(r);
  Lines lines;
  auto n = gtk::Notifier::create({nullptr, [] {}, lines.report(), tx::kOpenAction, tx::kRefused}, kId);
  ASSERT_TRUE(n->post(kInbox));  // the poster already succeeded; the refusal comes later
  ASSERT_TRUE(pump_until([&] { return lines.any_starting(f(tx::kRejected, "qv-inbox", "")); }));
}
