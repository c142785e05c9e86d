// The activity hub against a recording sink and real loopback answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/hosting/readiness.h"
#include "core/hub/hub.h"
#include "core/base/texts.h"
#include "support/fake_gateways/harness.h"

namespace tx = qv::texts::hub;
using qvtest::LoopbackServer;

namespace {

// Formats a runtime template from qv::texts with the given arguments, so expected log lines are
// built from the same templates the hub uses.
std::string f(const char* tmpl, auto&&... args) { return fmt::format(fmt::runtime(tmpl), args...); }

// Records every call as text: "badge:N", "awake:on", "post:<id>", "clear:<id>", "log:<line>".
class RecordingSink : public qv::hub::Sink {
 public:
  // When one of these is set, the matching call records itself and then returns an Err with that
  // text; otherwise it succeeds.
  std::optional<std::string> badge_error, awake_error, post_error;
  // What post returns when post_error is unset; tests switch it to Queued to see a held notice.
  qv::notify::Delivery post_delivery = qv::notify::Delivery::Sent;
  std::vector<std::string> calls;

  qv::Status set_badge(std::uint64_t n) override {
    calls.push_back("badge:" + std::to_string(n));
    return badge_error ? qv::Status(qv::Err{*badge_error}) : qv::Status();
  }
  qv::Status set_awake(bool on) override {
    calls.push_back(on ? "awake:on" : "awake:off");
    return awake_error ? qv::Status(qv::Err{*awake_error}) : qv::Status();
  }
  qv::Result<qv::notify::Delivery> post(const qv::notify::Notice& n) override {
    calls.push_back("post:" + n.id);
    if (post_error) return qv::Err{*post_error};
    return post_delivery;
  }
  void clear(const std::string& id) override { calls.push_back("clear:" + id); }
  void log(std::string_view line) override { calls.push_back("log:" + std::string(line)); }

  // Returns the calls recorded so far and empties the list, so each assertion sees only what
  // happened since the previous take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  // Collects the "log:" entries with that prefix stripped, without clearing the list.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind("log:", 0) == 0) out.push_back(c.substr(4));
    return out;
  }
};

// A gateway whose answer the test changes between ticks.
class Gateway {
 public:
  Gateway()
      : server_([this](int fd, const std::string&) {
          std::lock_guard g(mu_);
          LoopbackServer::send_all(fd, reply_);
        }) {}
  void answer(int status, const std::string& body) {
    std::lock_guard g(mu_);
    // An HTTP/1.0 reply with the given status and a JSON body after the blank line.
    reply_ = fmt::format("HTTP/1.0 {} X\r\nContent-Type: application/json\r\n\r\n{}", status, body);
  }
  void overview(const std::string& body) { answer(200, body); }
  // The token tok-123 is the one PollsWithTheTokenAndClientName expects in the Authorization
  // header.
  qv::hub::Target target() const { return {server_.port(), "tok-123"}; }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::string reply_;
  LoopbackServer server_;
};

std::string overview(std::uint64_t approvals, std::uint64_t unread, std::uint64_t pending, const std::string& notify,
                     std::uint64_t enabled = 0, std::uint64_t running = 0) {
  // Fills the fields the hub reads: approvals into pendingApprovals, unread into schedule.unread,
  // pending into notify.inbox.pending, plus schedule.enabled and counts.running. A non-empty
  // notify text is appended inside the notify object after a comma. For example, overview(2, 1, 1,
  // …) gives a badge of 2+1+1 = 4.
  return fmt::format(R"({{"counts":{{"running":{},"queued":0}},"pendingApprovals":{},"schedule":{{"enabled":{},"unread":{}}},
      "notify":{{"inbox":{{"pending":{}}}{}}}}})",
                     running, approvals, enabled, unread, pending, notify.empty() ? "" : "," + notify);
}

}  // namespace

TEST(Hub, PollsWithTheTokenAndClientName) {
  Gateway gw;
  gw.overview(overview(0, 0, 0, ""));
  auto sink = std::make_shared<RecordingSink>();
  qv::hub::Hub hub(sink);
  hub.tick(gw.target());
  ASSERT_EQ(gw.requests().size(), 1u);
  const auto req = gw.requests()[0];
  EXPECT_EQ(req.rfind("GET /api/overview HTTP/1.0\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Authorization: Bearer tok-123\r\n"), std::string::npos);
  EXPECT_NE(req.find("X-QV-Client: desktop\r\n"), std::string::npos);
  // The first digest always applies keep-awake, and the badge once.
  EXPECT_EQ(sink->take(), (std::vector<std::string>{"log:" + f(tx::kBadgeLine, 0, 0, 0, 0), "badge:0",
                                                    "log:" + f(tx::kAwakeLine, tx::kOff, tx::kReasonNone),
                                                    "awake:off"}));
  hub.tick(gw.target());
  EXPECT_TRUE(sink->take().empty());  // unchanged totals call nothing
}

// Each step is one tick. Repeating a 401 logs nothing new but keeps the token flag set. A 500 is a
// new text, so it is logged and clears the flag. {"counts":7} adds no line, as it follows "not
// json" and shares its failure text. After that, a 401 is news again, and the first good overview
// logs the recovery.
TEST(Hub, FailuresAreLoggedOnceAndTheTokenFlagFollowsThem) {
  Gateway gw;
  auto sink = std::make_shared<RecordingSink>();
  qv::hub::Hub hub(sink);
  struct Step {
    int status;
    std::string body;
    std::vector<std::string> logs;
    bool reread;
  } steps[] = {
      {401, "", {f(tx::kPollFailed, "HTTP 401")}, true},
      {401, "", {}, true},
      {500, "", {f(tx::kPollFailed, "HTTP 500")}, false},
      {200, "not json", {f(tx::kPollFailed, tx::kBadOverview)}, false},
      {200, R"({"counts":7})", {}, false},
      {401, "", {f(tx::kPollFailed, "HTTP 401")}, true},
      {200, overview(0, 0, 0, ""), {tx::kPollRecovered}, false},
      {200, overview(0, 0, 0, ""), {}, false},
  };
  // The first 200 whose body contains "notify" is the first digest, which also logs badge and
  // keep-awake lines, so only its first line is compared.
  bool first_success = true;
  for (const auto& s : steps) {
    gw.answer(s.status, s.body);
    hub.tick(gw.target());
    auto logs = sink->logs();
    if (s.status == 200 && s.body.find("notify") != std::string::npos && first_success) {
      // The first digest also writes the badge and keep-awake lines.
      first_success = false;
      ASSERT_GE(logs.size(), 1u);
      logs.resize(1);
    }
    EXPECT_EQ(logs, s.logs) << s.status << " " << s.body;
    EXPECT_EQ(hub.token_reread_wanted(), s.reread) << s.status << " " << s.body;
    sink->take();
  }

  // A gateway that is gone: the transport error is the text; badge and keep-awake stay.
  std::uint16_t closed = 0;
  {
    // The Gateway's server is destroyed at the end of this block, leaving a port that nothing
    // answers on.
    Gateway gone;
    closed = gone.target().port;
  }
  qv::hub::Hub fresh(sink);
  fresh.tick(qv::hub::Target{closed, "t"});
  const auto calls = sink->take();
  const std::string tmpl = tx::kPollFailed;
  ASSERT_EQ(calls.size(), 1u);
  // The transport error text is not fixed, so only the part of the template before its first
  // placeholder is compared. The single call shows that badge and keep-awake were left alone.
  EXPECT_EQ(calls[0].rfind("log:" + tmpl.substr(0, tmpl.find("{}")), 0), 0u) << calls[0];
  EXPECT_FALSE(fresh.token_reread_wanted());
}

TEST(Hub, WithoutATargetTheBadgeGoesToZeroAndKeepAwakeOffOnce) {
  auto sink = std::make_shared<RecordingSink>();
  qv::hub::Hub hub(sink);
  // With no target, the badge goes to 0 and keep-awake off, without log lines. A repeat changes
  // nothing.
  hub.tick(std::nullopt);
  EXPECT_EQ(sink->take(), (std::vector<std::string>{"badge:0", "awake:off"}));
  hub.tick(std::nullopt);
  EXPECT_TRUE(sink->take().empty());

  // A failing sink is retried every turn and logged once per distinct text.
  auto failing = std::make_shared<RecordingSink>();
  failing->badge_error = "没有主窗口";
  qv::hub::Hub h2(failing);
  h2.tick(std::nullopt);
  h2.tick(std::nullopt);
  // The failed badge call is made again on the second tick, while its failure line appears once.
  // awake:off succeeded, so it is not repeated.
  EXPECT_EQ(failing->take(), (std::vector<std::string>{"badge:0", "log:" + f(tx::kSetFailed, "badge", "没有主窗口"),
                                                       "awake:off", "badge:0"}));
}

TEST(Hub, PostsInKindOrderAndClearsWhatIsGone) {
  Gateway gw;
  auto sink = std::make_shared<RecordingSink>();
  qv::hub::Hub hub(sink);
  gw.overview(overview(2, 1, 1,
                       R"("approvals":["a1","a2"],"delegated":[{"id":"a2","from":"小林"}],
                          "unread":[{"id":"u1"}],"inbox":{"pending":1,"items":[{"id":"m1"}]},
                          "receipts":[{"id":"r1","outcome":"accepted"}])",
                       1, 0));
  hub.tick(gw.target());
  const auto calls = sink->take();
  std::vector<std::string> acts;
  for (const auto& c : calls)
    if (c.rfind("log:", 0) != 0) acts.push_back(c);
  // Posts go out in kind order (approvals, inbox, schedule, receipts) before the badge. The badge
  // is 2 approvals + 1 unread + 1 mail = 4. Keep-awake is on because one schedule is enabled.
  EXPECT_EQ(acts, (std::vector<std::string>{"post:qv-approvals", "post:qv-inbox", "post:qv-schedule",
                                            "post:qv-receipts", "badge:4", "awake:on"}));
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "log:" + f(tx::kPosted, "qv-approvals", "2 项待审批,其中 1 项来自「小林」的委托")),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "log:" + f(tx::kBadgeLine, 4, 2, 1, 1)), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "log:" + f(tx::kAwakeLine, tx::kOn, f(tx::kReasonSchedule, 1))),
            calls.end());

  // Approvals still pending but none new: nothing posted, nothing cleared.
  gw.overview(overview(2, 1, 1, R"("approvals":["a1","a2"],"unread":[{"id":"u1"}],"inbox":{"pending":1,"items":[{"id":"m1"}]})", 1));
  hub.tick(gw.target());
  EXPECT_TRUE(sink->take().empty());

  // Everything settled: approvals, results and mail are cleared once, in that order; receipts stay.
  gw.overview(overview(0, 0, 0, "", 1));
  hub.tick(gw.target());
  EXPECT_EQ(sink->take(), (std::vector<std::string>{"clear:qv-approvals", "clear:qv-schedule", "clear:qv-inbox",
                                                    "log:" + f(tx::kBadgeLine, 0, 0, 0, 0), "badge:0"}));
  hub.tick(gw.target());
  EXPECT_TRUE(sink->take().empty());
}

// A notice held for a server that has not answered is not logged as submitted; it still counts as
// posted, so it is cleared when its subject is gone.
TEST(Hub, AQueuedPostIsNotLoggedAsSubmitted) {
  Gateway gw;
  auto sink = std::make_shared<RecordingSink>();
  // Queued: the post call is made but reported as held rather than sent.
  sink->post_delivery = qv::notify::Delivery::Queued;
  qv::hub::Hub hub(sink);
  gw.overview(overview(1, 0, 0, R"("approvals":["a1"])"));
  hub.tick(gw.target());
  auto calls = sink->take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "post:qv-approvals"), calls.end());
  for (const auto& c : calls) EXPECT_NE(c, "log:" + f(tx::kPosted, "qv-approvals", "1 项待审批"));
  gw.overview(overview(0, 0, 0, ""));
  hub.tick(gw.target());
  calls = sink->take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "clear:qv-approvals"), calls.end());
}

TEST(Hub, AFailedPostIsLoggedEachTimeAndNeverCleared) {
  Gateway gw;
  auto sink = std::make_shared<RecordingSink>();
  // Every post fails with kNoNotifier. The failure is logged on both ticks, since each brings a
  // new approval id, even though the summary text is the same. A post that never succeeded is not
  // cleared afterwards.
  sink->post_error = tx::kNoNotifier;
  qv::hub::Hub hub(sink);
  for (const char* id : {"a1", "a2"}) {
    gw.overview(overview(1, 0, 0, fmt::format(R"("approvals":["{}"])", id)));
    hub.tick(gw.target());
    const auto logs = sink->logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), f(tx::kPostFailed, "qv-approvals", "1 项待审批", tx::kNoNotifier)),
              logs.end());
    sink->take();
  }
  gw.overview(overview(0, 0, 0, ""));
  hub.tick(gw.target());
  for (const auto& c : sink->take()) EXPECT_NE(c, "clear:qv-approvals");
}

TEST(Hub, BadgeTotalSaturatesAndSinkFailuresFollowTheRule) {
  Gateway gw;
  auto sink = std::make_shared<RecordingSink>();
  qv::hub::Hub hub(sink);
  const std::uint64_t max = UINT64_MAX;
  // UINT64_MAX + 5 + UINT64_MAX saturates at UINT64_MAX instead of wrapping. The badge line
  // receives total, approvals, unread and mail in that order.
  gw.overview(overview(max, 5, max, ""));
  sink->badge_error = "boom";
  hub.tick(gw.target());
  // The badge call is retried on each tick while it fails. Its line and its failure are each
  // logged once.
  hub.tick(gw.target());  // last badge unchanged, so the call comes again; its line does not
  auto logs = sink->logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), f(tx::kBadgeLine, max, max, 5, max)), 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), f(tx::kSetFailed, "badge", "boom")), 1);
  sink->take();

  sink->badge_error.reset();
  // Once the badge call succeeds, it is made one last time, and no line is logged since the totals
  // did not change.
  hub.tick(gw.target());
  EXPECT_EQ(sink->take(), (std::vector<std::string>{"badge:" + std::to_string(max)}));
  // After a success the same failure is news again.
  sink->badge_error = "boom";
  gw.overview(overview(1, 0, 0, ""));
  hub.tick(gw.target());
  logs = sink->logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), f(tx::kSetFailed, "badge", "boom")), 1);
}

// The counts behind the badge go out whenever they change, also when only their split does (the
// status-area tooltip shows it), and not on a failed poll.
TEST(Hub, CountsFollowTheBadgeAndTheirSplit) {
  // Records set_counts as "counts:approvals,unread,mail" so that it can be compared alongside the
  // badge calls.
  struct CountingSink : RecordingSink {
    void set_counts(const qv::hub::Counts& c) override {
      calls.push_back(fmt::format("counts:{},{},{}", c.approvals, c.unread, c.mail));
    }
  };
  Gateway gw;
  auto sink = std::make_shared<CountingSink>();
  qv::hub::Hub hub(sink);
  const auto counts_and_badges = [&] {
    std::vector<std::string> out;
    for (const auto& c : sink->take())
      if (c.starts_with("counts:") || c.starts_with("badge:")) out.push_back(c);
    return out;
  };
  struct Step {
    std::optional<std::string> body;  // nullopt: no target
    std::vector<std::string> want;
  } steps[] = {
      {overview(2, 1, 0, ""), {"counts:2,1,0", "badge:3"}},
      {overview(2, 1, 0, ""), {}},
      {overview(1, 2, 0, ""), {"counts:1,2,0"}},  // same total: no badge call
      {overview(1, 2, 4, ""), {"counts:1,2,4", "badge:7"}},
      {"not json", {}},
      {std::nullopt, {"counts:0,0,0", "badge:0"}},
      {std::nullopt, {}},
  };
  for (const auto& s : steps) {
    if (s.body) {
      gw.overview(*s.body);
      hub.tick(gw.target());
    } else {
      hub.tick(std::nullopt);
    }
    EXPECT_EQ(counts_and_badges(), s.want) << s.body.value_or("no target");
  }
}

TEST(Hub, KeepAwakeReasons) {
  struct Case {
    std::uint64_t enabled, running;
    std::string line;
    const char* call;
  } cases[] = {
      {2, 3, f(tx::kAwakeLine, tx::kOn, f(tx::kReasonBoth, 2, 3)), "awake:on"},
      {0, 0, f(tx::kAwakeLine, tx::kOff, tx::kReasonNone), "awake:off"},
      {0, 4, f(tx::kAwakeLine, tx::kOn, f(tx::kReasonBusy, 4)), "awake:on"},
      {0, 4, "", nullptr},  // unchanged
      {7, 0, "", nullptr},  // still wanted
      {0, 0, f(tx::kAwakeLine, tx::kOff, tx::kReasonNone), "awake:off"},
      {1, 0, f(tx::kAwakeLine, tx::kOn, f(tx::kReasonSchedule, 1)), "awake:on"},
  };
  Gateway gw;
  auto sink = std::make_shared<RecordingSink>();
  qv::hub::Hub hub(sink);
  for (const auto& c : cases) {
    gw.overview(overview(0, 0, 0, "", c.enabled, c.running));
    hub.tick(gw.target());
    std::vector<std::string> got;
    for (const auto& x : sink->take())
      if (x.rfind("awake", 0) == 0 || x.rfind("log:" + std::string(tx::kAwakeLine).substr(0, 9), 0) == 0) got.push_back(x);
    std::vector<std::string> want;
    if (c.call) want = {"log:" + c.line, c.call};
    EXPECT_EQ(got, want) << c.enabled << " " << c.running;
  }

  // A failure to take the inhibitor is retried on every digest that still wants it, but its
  // keep-awake line and its failure are each logged once, until something changes.
  auto failing = std::make_shared<RecordingSink>();
  failing->awake_error = "Inhibit 返回 x";
  qv::hub::Hub h2(failing);
  gw.overview(overview(0, 0, 0, "", 1));
  // Three ticks that want keep-awake: the failing call is retried each time, while its line and
  // its failure are each logged once.
  for (int i = 0; i < 3; ++i) h2.tick(gw.target());
  auto calls = failing->take();
  const auto on_line = "log:" + f(tx::kAwakeLine, tx::kOn, f(tx::kReasonSchedule, 1));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "awake:on"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), on_line), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "log:" + f(tx::kSetFailed, "awake", "Inhibit 返回 x")), 1);
  // A new reason is news.
  gw.overview(overview(0, 0, 0, "", 1, 2));
  h2.tick(gw.target());
  calls = failing->take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "log:" + f(tx::kAwakeLine, tx::kOn, f(tx::kReasonBoth, 1, 2))), 1);
}

TEST(Hub, AnOverviewWithoutDigestWarnsOnceAndStillDrivesTheBadge) {
  Gateway gw;
  auto sink = std::make_shared<RecordingSink>();
  qv::hub::Hub hub(sink);
  // There is no notify object here. kNoDigest is warned about once over two ticks, nothing is
  // posted, the badge is 3+2 = 5, and running 1 turns keep-awake on.
  gw.overview(R"({"counts":{"running":1},"pendingApprovals":3,"schedule":{"unread":2}})");
  hub.tick(gw.target());
  hub.tick(gw.target());
  const auto calls = sink->take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "log:" + std::string(tx::kNoDigest)), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "badge:5"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "awake:on"), 1);
  for (const auto& c : calls) EXPECT_NE(c.rfind("post:", 0), 0u) << c;
}

// The demo gateway drives every notice kind from its demo-gateway.json, and honours a rotated token.
TEST(HubOnDemoGateway, EveryNoticeKindAndARotatedToken) {
  namespace fs = std::filesystem;
  namespace gw = qv::gateway;
  const fs::path node = fs::path(QV_SOURCE_DIR) / ".deps/node/bin/node";
  // The test is skipped when the Node binary under .deps is not installed.
  if (!fs::exists(node)) GTEST_SKIP() << "pinned Node 22 not installed (run scripts/bootstrap)";
  qvtest::TempDir t;
  const fs::path data = t / "data";
  qvtest::write_file(data / "demo-gateway.json", R"({"overview": {
    "counts": {"running": 1, "queued": 0}, "sandbox": {"isolated": false}, "pendingApprovals": 2,
    "schedule": {"enabled": 1, "unread": 1},
    "notify": {
      "approvals": ["ap-1", "ap-2"], "delegated": [{"id": "ap-2", "from": "小林"}],
      "unread": [{"id": "run-7", "job": "日报"}], "disabled": [{"id": "job-3", "job": "周报"}],
      "inbox": {"pending": 1, "items": [{"id": "mail-3", "from": "小林"}]},
      "delegatedDone": [{"id": "task-9", "from": "小周"}],
      "receipts": [{"id": "r-1", "from": "小林", "outcome": "accepted"}]}}})");
  auto tail = std::make_shared<gw::OutputTail>();
  auto child = gw::spawn({node, fs::path(QV_SOURCE_DIR) / "apps/gateway/bin/qv.ts", data, "1.2.3"}, tail,
                         qvtest::env_of());
  ASSERT_TRUE(child) << child.error();
  // The wait allows up to 45 s for the real gateway to come up.
  auto ready = gw::wait_ready(child.value(), data, tail, std::chrono::seconds(45), {});
  ASSERT_TRUE(ready) << ready.error();

  auto sink = std::make_shared<RecordingSink>();
  qv::hub::Hub hub(sink);
  hub.tick(qv::hub::Target{ready.value().port, ready.value().token});
  std::vector<std::string> acts;
  for (const auto& c : sink->take())
    if (c.rfind("log:", 0) != 0) acts.push_back(c);
  // The demo file yields six notice kinds in this order, then a badge of 2 approvals + 1 unread +
  // 1 mail = 4.
  EXPECT_EQ(acts, (std::vector<std::string>{"post:qv-approvals", "post:qv-inbox", "post:qv-schedule",
                                            "post:qv-delegated-done", "post:qv-receipts", "post:qv-disabled",
                                            "badge:4", "awake:on"}));

  // After the token file is rewritten, polling with the old token sets the reread flag. Polling
  // with the token from reread_token clears the flag and logs the recovery.
  qvtest::write_file(data / "token", "rotated-token-0123456789\n");
  hub.tick(qv::hub::Target{ready.value().port, ready.value().token});
  EXPECT_TRUE(hub.token_reread_wanted());
  hub.tick(qv::hub::Target{ready.value().port, *gw::reread_token(data)});
  EXPECT_FALSE(hub.token_reread_wanted());
  EXPECT_EQ(sink->logs().back(), tx::kPollRecovered);
  gw::shutdown(child.value(), std::chrono::seconds(15), "");
}
