// Notice texts: the digest read from an overview, the element rules, names, de-duplication and the
// six notices.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/hub/notify.h"
#include "core/base/texts.h"

namespace nt = qv::notify;
namespace tx = qv::texts::notify;
using json = nlohmann::json;

namespace {

nt::Digest digest(json notify_obj, json rest = json::object()) {
  json j = rest;
  if (!j.contains("counts")) j["counts"] = json::object();
  if (!notify_obj.is_null()) j["notify"] = std::move(notify_obj);
  auto d = nt::read_digest(j.dump());
  EXPECT_TRUE(d);
  return d.value_or(nt::Digest{});
}

std::string f(const char* tmpl, auto&&... args) { return fmt::format(fmt::runtime(tmpl), args...); }

std::vector<nt::Notice> first_notices(const nt::Digest& d) {
  nt::Dedup seen;
  return nt::notices(d, nt::new_items(d, seen));
}

}  // namespace

TEST(Notify, SanitizeName) {
  const std::string s24 = "一二三四五六七八九十一二三四五六七八九十一二三四";
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"小林", "小林"},
      {"  a \t\n b  ", "a b"},
      {"a\x01\x7f" "b", "a b"},
      {"a\xc2\x85\xc2\xa0\xe3\x80\x80\xe2\x80\xaf" "b", "a b"},  // U+0085 U+00A0 U+3000 U+202F
      {"x\xe2\x80\x8b" "y", "x\xe2\x80\x8b" "y"},                  // U+200B is not white space
      {"", std::nullopt},
      {" \t\x01\xe3\x80\x80 ", std::nullopt},
      {s24, s24},
      {s24 + "五", s24 + tx::kEllipsis},
      {std::string(30, 'a'), std::string(24, 'a') + tx::kEllipsis},
      {"  " + std::string(24, 'b') + "  ", std::string(24, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(nt::sanitize_name(c.in), c.want) << c.in;
}

TEST(Notify, NamesPhrase) {
  struct Case {
    std::vector<nt::Name> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{std::nullopt, std::nullopt}, ""},
      {{"a"}, "「a」"},
      {{"a", std::nullopt, "a", "b"}, "「a」「b」"},
      {{"a", "b", "c"}, "「a」「b」「c」"},
      {{"a", "b", "c", "d"}, std::string("「a」「b」「c」") + tx::kMore},
      {{"a", "b", "a", "c", "b"}, "「a」「b」「c」"},
  };
  for (const auto& c : cases) EXPECT_EQ(nt::names_phrase(c.in), c.want);
}

TEST(Notify, ReadsCountsFieldByField) {
  EXPECT_FALSE(nt::read_digest("not json"));
  EXPECT_FALSE(nt::read_digest("[]"));
  EXPECT_FALSE(nt::read_digest(R"({"pendingApprovals":1})"));
  EXPECT_FALSE(nt::read_digest(R"({"counts":[]})"));

  auto d = nt::read_digest(R"({"counts":{"running":2,"queued":-1},"pendingApprovals":1.5,
      "schedule":{"enabled":"3","unread":4},"notify":{"inbox":{"pending":7}}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->busy, 2u);
  EXPECT_EQ(d->pending_approvals, 0u);
  EXPECT_EQ(d->schedule_enabled, 0u);
  EXPECT_EQ(d->schedule_unread, 4u);
  EXPECT_EQ(d->p(), 7u);
  EXPECT_TRUE(d->has_digest);

  auto none = nt::read_digest(R"({"counts":{"running":18446744073709551615,"queued":5},"notify":[]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->busy, UINT64_MAX);  // saturates
  EXPECT_FALSE(none->has_digest);

  // Announced counts win over pendingApprovals and schedule.unread, whichever is larger.
  struct Case {
    std::string announced;
    std::uint64_t a, u;
  } cases[] = {{"", 5, 6}, {R"(,"announced":{"approvals":2,"unread":9})", 2, 9}, {R"(,"announced":{})", 0, 0},
               {R"(,"announced":3)", 5, 6}};
  for (const auto& c : cases) {
    auto x = nt::read_digest(R"({"counts":{},"pendingApprovals":5,"schedule":{"unread":6},"notify":{"a":1)" + c.announced +
                             "}}");
    ASSERT_TRUE(x) << c.announced;
    EXPECT_EQ(x->a(), c.a) << c.announced;
    EXPECT_EQ(x->u(), c.u) << c.announced;
  }
}

TEST(Notify, ElementRules) {
  const std::string id128(128, 'i'), id129(129, 'i');
  auto d = digest(json::parse(R"({
      "approvals": ["ap-1", "", 7, null, ")" + id128 + R"(", ")" + id129 + R"(", {"id": "x"}],
      "unread": [{"id": "u1", "job": "  日报 "}, {"id": "u2", "job": 5}, {"id": 3}, "u4", {"id": ")" + id129 + R"("}],
      "inbox": {"items": [{"id": "m1", "from": "\t"}, {"from": "a"}]},
      "receipts": [{"id": "r1", "outcome": "accepted", "from": "甲"}, {"id": "r2", "outcome": "pending"},
                   {"id": "r3", "outcome": "Accepted"}, {"id": "r4"}, {"id": "", "outcome": "expired"},
                   {"id": "r6", "outcome": "expired"}]})"));
  EXPECT_EQ(d.approvals, (std::vector<std::string>{"ap-1", id128}));
  EXPECT_EQ(d.unread, (std::vector<nt::UnreadItem>{{"u1", "日报"}, {"u2", std::nullopt}}));
  EXPECT_EQ(d.inbox_items, (std::vector<nt::FromItem>{{"m1", std::nullopt}}));
  EXPECT_EQ(d.receipts, (std::vector<nt::ReceiptItem>{{"r1", "甲", nt::Outcome::Accepted},
                                                       {"r6", std::nullopt, nt::Outcome::Expired}}));

  // Skipped elements are never remembered: a receipt still pending is announced once it settles.
  nt::Dedup seen;
  (void)nt::new_items(d, seen);
  EXPECT_EQ(seen.receipts, (std::unordered_set<std::string>{"r1", "r6"}));
  auto settled = digest(json::parse(R"({"receipts":[{"id":"r2","outcome":"rejected"}]})"));
  EXPECT_EQ(nt::new_items(settled, seen).receipts.size(), 1u);
}

TEST(Notify, NewItemsAreAnnouncedOncePerStayInTheList) {
  nt::Dedup seen;
  auto d1 = digest(json::parse(R"({"approvals":["a","b"],"delegatedDone":[{"id":"d1"}]})"));
  auto f1 = nt::new_items(d1, seen);
  EXPECT_EQ(f1.approvals, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f1.delegated_done.size(), 1u);

  auto d2 = digest(json::parse(R"({"approvals":["b","c","c"]})"));
  auto f2 = nt::new_items(d2, seen);
  EXPECT_EQ(f2.approvals, (std::vector<std::string>{"c", "c"}));  // both copies of an unseen id
  EXPECT_TRUE(f2.delegated_done.empty());

  auto d3 = digest(json::parse(R"({"approvals":["a"],"delegatedDone":[{"id":"d1"}]})"));
  auto f3 = nt::new_items(d3, seen);
  EXPECT_EQ(f3.approvals, (std::vector<std::string>{"a"}));  // left and came back
  EXPECT_EQ(f3.delegated_done.size(), 1u);
}

TEST(Notify, ApprovalNotices) {
  struct Case {
    std::string notify, rest, body;
  } cases[] = {
      {R"({"approvals":["a1"]})", R"({"pendingApprovals":1})", f(tx::kApprovalsBody, 1)},
      // The count shown is the larger of the new ones and the announced or pending ones.
      {R"({"approvals":["a1","a2"]})", R"({"pendingApprovals":5})", f(tx::kApprovalsBody, 5)},
      {R"({"approvals":["a1","a2"],"announced":{"approvals":1}})", R"({"pendingApprovals":9})",
       f(tx::kApprovalsBody, 2)},
      {R"({"approvals":["a1","a2"],"delegated":[{"id":"zz","from":"丙"}]})", "{}", f(tx::kApprovalsBody, 2)},
      {R"({"approvals":["a1","a2"],"delegated":[{"id":"a2"}]})", "{}",
       f(tx::kApprovalsBody, 2) + f(tx::kApprovalsDelegated, 1, "")},
      {R"({"approvals":["a1","a2"],"delegated":[{"id":"a2","from":"小林"},{"id":"a1","from":"小林"}]})", "{}",
       f(tx::kApprovalsBody, 2) + f(tx::kApprovalsDelegated, 2, f(tx::kOwner, "「小林」"))},
      // Every delegation entry of a new approval counts, in list order; names repeat once, "等" past three.
      {R"({"approvals":["a1","a2"],"delegated":[{"id":"a2","from":"丁"},{"id":"a1","from":"甲"},{"id":"zz","from":"戊"},
           {"id":"a2","from":"甲"},{"id":"a1","from":"乙"},{"id":"a2","from":"丙"}]})", "{}",
       f(tx::kApprovalsBody, 2) + f(tx::kApprovalsDelegated, 5, f(tx::kOwner, std::string("「丁」「甲」「乙」") + tx::kMore))},
  };
  for (const auto& c : cases) {
    auto n = first_notices(digest(json::parse(c.notify), json::parse(c.rest)));
    ASSERT_EQ(n.size(), 1u) << c.notify;
    EXPECT_EQ(n[0], (nt::Notice{tx::kApprovalsTitle, c.body, nt::kApprovalsId})) << c.notify;
  }
  // Exact bytes of one notice, to catch a template that drifted.
  auto n = first_notices(digest(json::parse(R"({"approvals":["a1","a2"],"delegated":[{"id":"a2","from":"小林"}]})")));
  EXPECT_EQ(n[0].body, "2 项待审批,其中 1 项来自「小林」的委托");
  EXPECT_EQ(n[0].title, "Quorvel:有操作等你批准");
}

TEST(Notify, OtherNotices) {
  struct Case {
    std::string notify, rest;
    nt::Notice want;
  } cases[] = {
      {R"({"inbox":{"pending":2,"items":[{"id":"m1"},{"id":"m2"}]}})", "{}",
       {tx::kInboxTitle, f(tx::kInboxBody, f(tx::kInboxAnon, 2), ""), nt::kInboxId}},
      {R"({"inbox":{"pending":5,"items":[{"id":"m1","from":"甲"},{"id":"m2","from":"乙"}]}})", "{}",
       {tx::kInboxTitle, f(tx::kInboxBody, f(tx::kInboxFrom, "「甲」「乙」", 2), f(tx::kInboxTail, 5)), nt::kInboxId}},
      // Two unnamed results: the unnamed label once.
      {R"({"unread":[{"id":"u1"},{"id":"u2"}]})", R"({"schedule":{"unread":2}})",
       {tx::kScheduleTitle, f(tx::kScheduleBody, f(tx::kWrap, tx::kUnnamedJob), "", ""), nt::kScheduleId}},
      {R"({"unread":[{"id":"u1","job":"a"},{"id":"u2","job":"b"},{"id":"u3","job":"c"},{"id":"u4"}],
           "announced":{"unread":9}})",
       "{}", {tx::kScheduleTitle, f(tx::kScheduleBody, "「a」「b」「c」", tx::kMore, f(tx::kScheduleTail, 9)),
              nt::kScheduleId}},
      {R"({"delegatedDone":[{"id":"d1"}]})", "{}", {tx::kDoneTitle, f(tx::kDoneAnon, 1), nt::kDelegatedDoneId}},
      {R"({"delegatedDone":[{"id":"d1","from":"甲"},{"id":"d2"}]})", "{}",
       {tx::kDoneTitle, f(tx::kDoneFrom, "「甲」", 2), nt::kDelegatedDoneId}},
      {R"({"receipts":[{"id":"r1","outcome":"expired","from":"乙"},{"id":"r2","outcome":"accepted"},
                       {"id":"r3","outcome":"rejected","from":"甲"},{"id":"r4","outcome":"accepted"}]})",
       "{}",
       {tx::kReceiptsTitle,
        f(tx::kReceiptsBody, f(tx::kReceiptAnon, tx::kAccepted, 2) + tx::kReceiptSep +
                                 f(tx::kReceiptNamed, "「甲」", tx::kRejected, 1) + tx::kReceiptSep +
                                 f(tx::kExpiredNamed, "「乙」", 1)),
        nt::kReceiptsId}},
      {R"({"receipts":[{"id":"r1","outcome":"expired"}]})", "{}",
       {tx::kReceiptsTitle, f(tx::kReceiptsBody, f(tx::kExpiredAnon, 1)), nt::kReceiptsId}},
      {R"({"disabled":[{"id":"s1","job":"周报"},{"id":"s2","job":"周报"}]})", "{}",
       {tx::kDisabledTitle, f(tx::kDisabledBody, "「周报」", ""), nt::kDisabledId}},
  };
  for (const auto& c : cases) {
    auto n = first_notices(digest(json::parse(c.notify), json::parse(c.rest)));
    ASSERT_EQ(n.size(), 1u) << c.notify;
    EXPECT_EQ(n[0], c.want) << c.notify;
  }
}

TEST(Notify, NoticesComeInKindOrder) {
  auto d = digest(json::parse(R"({"disabled":[{"id":"s"}],"receipts":[{"id":"r","outcome":"accepted"}],
      "delegatedDone":[{"id":"d"}],"unread":[{"id":"u"}],"inbox":{"items":[{"id":"m"}]},"approvals":["a"]})"));
  std::vector<std::string> ids;
  for (const auto& n : first_notices(d)) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{nt::kApprovalsId, nt::kInboxId, nt::kScheduleId, nt::kDelegatedDoneId,
                                           nt::kReceiptsId, nt::kDisabledId}));
  EXPECT_TRUE(first_notices(digest(json::object())).empty());
}
