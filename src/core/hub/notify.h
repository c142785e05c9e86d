#pragma once
// Notification texts: one overview read into a Digest, the items its lists name, the memory that
// tells new items from ones already announced, and the six notices. Pure: no desktop, no log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::notify {

// A display name cleaned by sanitize_name, or none.
using Name = std::optional<std::string>;

struct UnreadItem {
  std::string id;
  Name job;
  bool operator==(const UnreadItem&) const = default;
};
struct DisabledItem {
  std::string id;
  Name job;
  bool operator==(const DisabledItem&) const = default;
};
struct FromItem {
  std::string id;
  Name from;
  bool operator==(const FromItem&) const = default;
};
enum class Outcome { Accepted, Rejected, Expired };
struct ReceiptItem {
  std::string id;
  Name from;
  Outcome outcome = Outcome::Accepted;
  bool operator==(const ReceiptItem&) const = default;
};

struct Announced {
  std::uint64_t approvals = 0, unread = 0;
};

// One parsed overview.
struct Digest {
  std::optional<Announced> announced;
  std::vector<std::string> approvals;
  std::vector<UnreadItem> unread;
  std::vector<DisabledItem> disabled;
  std::vector<FromItem> delegated;
  std::vector<FromItem> inbox_items;
  std::vector<FromItem> delegated_done;
  std::vector<ReceiptItem> receipts;
  std::uint64_t pending_approvals = 0;
  std::uint64_t schedule_unread = 0;
  std::uint64_t schedule_enabled = 0;
  std::uint64_t busy = 0;  // counts.running + counts.queued
  std::uint64_t inbox_pending = 0;
  bool has_digest = false;  // `notify` is an object

  // Approvals waiting, unread results, mail waiting: what the badge counts.
  std::uint64_t a() const { return announced ? announced->approvals : pending_approvals; }
  std::uint64_t u() const { return announced ? announced->unread : schedule_unread; }
  std::uint64_t p() const { return inbox_pending; }
};

// The overview body as a digest; nullopt when it is not JSON or its `counts` is not an object.
std::optional<Digest> read_digest(std::string_view body);

// Control and white-space characters become spaces, runs collapse, ends are trimmed; longer than 24
// characters: the first 24 and "…". Empty: none. `text` is valid UTF-8 (a JSON string).
Name sanitize_name(std::string_view text);

// Distinct names in first-seen order, the first three wrapped "「…」" back to back, "等" when there
// were more. Empty when no name is given.
std::string names_phrase(const std::vector<Name>& names);

// Ids listed by the previous overview, per list.
struct Dedup {
  std::unordered_set<std::string> approvals, unread, disabled, inbox_items, delegated_done, receipts;
};

// The new items of one overview, per list, in list order.
struct Fresh {
  std::vector<std::string> approvals;
  std::vector<UnreadItem> unread;
  std::vector<DisabledItem> disabled;
  std::vector<FromItem> inbox_items;
  std::vector<FromItem> delegated_done;
  std::vector<ReceiptItem> receipts;
};

// Items whose id the matching set does not hold; then every set becomes the ids listed now.
Fresh new_items(const Digest& d, Dedup& seen);

inline constexpr const char* kApprovalsId = "qv-approvals";
inline constexpr const char* kInboxId = "qv-inbox";
inline constexpr const char* kScheduleId = "qv-schedule";
inline constexpr const char* kDelegatedDoneId = "qv-delegated-done";
inline constexpr const char* kReceiptsId = "qv-receipts";
inline constexpr const char* kDisabledId = "qv-disabled";

// What became of a post: handed to the notification server, or held until the server answers.
enum class Delivery { Sent, Queued };

struct Notice {
  std::string title, body, id;
  bool operator==(const Notice&) const = default;
};

// At most one notice per kind with new items, in the order approvals, inbox, scheduled-task results,
// delegated done, receipts, disabled.
std::vector<Notice> notices(const Digest& d, const Fresh& fresh);

}  // namespace qv::notify
