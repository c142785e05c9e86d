/*
 * Turns one overview JSON body into a Digest, separates the items the previous overview did not
 * list, and formats notice texts from them. read_digest tolerates bad input by skipping bad list
 * elements and reading unusable counts as 0, so a partly broken body still yields counts; every
 * name passes through sanitize_name on the way in. new_items compares each list with a Dedup and
 * then replaces that Dedup with the ids listed now, so it belongs once per overview, before
 * notices, which only formats what new_items returned. The totals in the notice bodies come from
 * the Digest's a(), u() and p().
 */
#include "core/hub/notify.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/texts.h"

namespace qv::notify {
namespace {

using json = nlohmann::json;
namespace t = texts::notify;

// valid_id drops an id that is empty or longer than this many bytes; kMaxNameChars is counted in
// code points, not bytes; kShownNames caps how many labels wrapped shows.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxNameChars = 24;
constexpr std::size_t kShownNames = 3;

// Saturates instead of wrapping: with a = max - 1 and b = 5, a > max - 5, so the result is max
// rather than 3.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Gives nullptr for a non-object or a missing key, so lookups can be chained on arbitrary JSON
// without throwing.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A non-negative integer; anything else (missing, negative, fractional, text) counts as 0.
std::uint64_t count_at(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return 0;
  // Unsigned is tried first; a signed value passes only when it is not negative, and floating
  // values fall through, so -3 and 2.5 both read as 0.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

// A static empty array lets the function return a reference even when the key is missing or not an
// array; a range-for over it then runs zero times.
const json& array_at(const json& obj, const char* key) {
  static const json empty = json::array();
  const json* v = member(obj, key);
  return v && v->is_array() ? *v : empty;
}

// A number id is rejected, not converted to text.
std::optional<std::string> valid_id(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > kMaxIdBytes) return std::nullopt;
  return s;
}

// A missing name, a non-string name, or one that sanitizes to nothing all give no name.
Name name_at(const json& el, const char* key) {
  const json* v = member(el, key);
  if (!v || !v->is_string()) return std::nullopt;
  return sanitize_name(v->get_ref<const std::string&>());
}

// Elements that fail a rule are skipped.
template <class Item>
std::vector<Item> items_at(const json& obj, const char* key, const char* name_key) {
  std::vector<Item> out;
  for (const auto& el : array_at(obj, key)) {
    const json* idv = member(el, "id");
    auto id = idv ? valid_id(*idv) : std::nullopt;
    if (!id) continue;
    out.push_back(Item{std::move(*id), name_at(el, name_key)});
  }
  return out;
}

// An unknown outcome string gives nullopt, and read_digest then skips that receipt.
std::optional<Outcome> outcome_of(const json& el) {
  const json* v = member(el, "outcome");
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s == "accepted") return Outcome::Accepted;
  if (s == "rejected") return Outcome::Rejected;
  if (s == "expired") return Outcome::Expired;
  return std::nullopt;
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte alone fixes the length: 0xF0 and above is 4 bytes, 0xE0 and above 3, anything
  // else 2; this holds only because the text is valid UTF-8.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits: for "€" (E2 82 AC), len 3 gives mask 0x0F and cp
  // 0x2, then (0x2 << 6 | 0x02) = 0x82 and (0x82 << 6 | 0x2C) = 0x20AC.
  char32_t cp = c & (0xFF >> (len + 1));
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// The code points sanitize_name treats as separators: C0 and C1 controls, space, no-break spaces
// and the Unicode space and line separators.
bool blank(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // controls, space, U+0085, U+00A0
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// "「a」「b」「c」" and whether more than three were given; `labels` are distinct already.
std::pair<std::string, bool> wrapped(const std::vector<std::string>& labels) {
  std::string out;
  // With five labels, the first three are wrapped and the flag is true; with three, the flag is
  // false.
  for (std::size_t i = 0; i < labels.size() && i < kShownNames; ++i) out += fmt::format(fmt::runtime(t::kWrap), labels[i]);
  return {out, labels.size() > kShownNames};
}

// `seen` mirrors `kept` so a long list costs one hash look-up per name, not a scan.
void keep_distinct(std::vector<std::string>& kept, std::unordered_set<std::string>& seen, const std::string& s) {
  // insert reports true only for the first occurrence, so kept holds each label once, in
  // first-seen order.
  if (seen.insert(s).second) kept.push_back(s);
}

// Job labels: the job name, or "定时任务" for an unnamed item.
template <class Item>
std::pair<std::string, bool> job_labels(const std::vector<Item>& items) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  // All unnamed items share one label, so several unnamed jobs show as a single entry.
  for (const auto& it : items) keep_distinct(kept, seen, it.job ? *it.job : std::string(t::kUnnamedJob));
  return wrapped(kept);
}

template <class Item>
std::string from_phrase(const std::vector<Item>& items) {
  std::vector<Name> names;
  // Absent names are passed on too; names_phrase drops them.
  for (const auto& it : items) names.push_back(it.from);
  return names_phrase(names);
}

template <class Item, class Set>
std::vector<Item> fresh_of(const std::vector<Item>& items, const Set& seen) {
  // Keeps list order and copies the whole item, not just its id.
  std::vector<Item> out;
  for (const auto& it : items)
    if (!seen.count(it.id)) out.push_back(it);
  return out;
}

template <class Item>
std::unordered_set<std::string> ids_of(const std::vector<Item>& items) {
  std::unordered_set<std::string> out;
  for (const auto& it : items) out.insert(it.id);
  return out;
}

// Accepted and rejected share one template with a different verb; an empty phrase, meaning no
// sender was named, picks the anonymous template; c is the size of this outcome's group.
std::string receipt_line(Outcome o, const std::string& phrase, std::size_t c) {
  switch (o) {
    case Outcome::Accepted:
    case Outcome::Rejected: {
      const char* verb = o == Outcome::Accepted ? t::kAccepted : t::kRejected;
      return phrase.empty() ? fmt::format(fmt::runtime(t::kReceiptAnon), verb, c)
                            : fmt::format(fmt::runtime(t::kReceiptNamed), phrase, verb, c);
    }
    case Outcome::Expired:
      return phrase.empty() ? fmt::format(fmt::runtime(t::kExpiredAnon), c)
                            : fmt::format(fmt::runtime(t::kExpiredNamed), phrase, c);
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

}  // namespace

std::optional<Digest> read_digest(std::string_view body) {
  // The third argument turns parse errors into a discarded value instead of an exception.
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const json* counts = member(j, "counts");
  // Only a usable counts object is required; every other section may be missing.
  if (!counts || !counts->is_object()) return std::nullopt;

  Digest d;
  d.busy = add_sat(count_at(*counts, "running"), count_at(*counts, "queued"));
  d.pending_approvals = count_at(j, "pendingApprovals");
  if (const json* sched = member(j, "schedule"); sched && sched->is_object()) {
    d.schedule_unread = count_at(*sched, "unread");
    d.schedule_enabled = count_at(*sched, "enabled");
  }
  // Without a notify object the digest carries counts only and has_digest stays false, which is
  // how callers know there is nothing to announce.
  const json* n = member(j, "notify");
  if (!n || !n->is_object()) return d;
  d.has_digest = true;
  // When present, these replace pendingApprovals and schedule.unread as the values a() and u()
  // report.
  if (const json* ann = member(*n, "announced"); ann && ann->is_object()) {
    d.announced = Announced{count_at(*ann, "approvals"), count_at(*ann, "unread")};
  }
  // Approvals are bare id strings, not objects with an id field.
  for (const auto& el : array_at(*n, "approvals")) {
    if (auto id = valid_id(el)) d.approvals.push_back(std::move(*id));
  }
  // The name key differs by list: "job" for unread and disabled, "from" for the delegation lists.
  d.unread = items_at<UnreadItem>(*n, "unread", "job");
  d.disabled = items_at<DisabledItem>(*n, "disabled", "job");
  d.delegated = items_at<FromItem>(*n, "delegated", "from");
  d.delegated_done = items_at<FromItem>(*n, "delegatedDone", "from");
  if (const json* inbox = member(*n, "inbox"); inbox && inbox->is_object()) {
    d.inbox_items = items_at<FromItem>(*inbox, "items", "from");
    // This is the total p() reports, separate from how many inbox items are listed.
    d.inbox_pending = count_at(*inbox, "pending");
  }
  // The outcome is checked before anything else: a receipt in another state is not ours to remember.
  for (const auto& el : array_at(*n, "receipts")) {
    auto outcome = outcome_of(el);
    if (!outcome) continue;
    const json* idv = member(el, "id");
    auto id = idv ? valid_id(*idv) : std::nullopt;
    if (!id) continue;
    d.receipts.push_back(ReceiptItem{std::move(*id), name_at(el, "from"), *outcome});
  }
  return d;
}

// First pass splits on blank code points, copying each non-blank code point's original bytes, so "
// Ann\tLee\n" becomes the pieces "Ann" and "Lee", then "Ann Lee"; a run of blanks never makes an
// empty piece.
Name sanitize_name(std::string_view text) {
  std::vector<std::string> pieces;
  std::string cur;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_cp(text, i);
    if (blank(cp)) {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(start, i - start));
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  // Empty text or text made only of blanks gives no name.
  if (pieces.empty()) return std::nullopt;
  std::string joined;
  for (const auto& p : pieces) {
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  // Second pass counts code points and records the byte offset of the 25th; a name of exactly 24
  // ends the loop with k at the end, so cut stays at size and it is returned unchanged.
  std::size_t chars = 0, cut = joined.size();
  for (std::size_t k = 0; k < joined.size();) {
    if (chars == kMaxNameChars) {
      cut = k;
      break;
    }
    next_cp(joined, k);
    ++chars;
  }
  if (cut == joined.size()) return joined;
  // cut lies on a code point boundary, so a multi-byte character is never split before the
  // ellipsis.
  return joined.substr(0, cut) + t::kEllipsis;
}

std::string names_phrase(const std::vector<Name>& names) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& n : names)
    if (n) keep_distinct(kept, seen, *n);
  if (kept.empty()) return {};
  auto [text, more] = wrapped(kept);
  return more ? text + t::kMore : text;
}

// Each list is checked against the ids the previous call stored; on the first call every set is
// empty, so every listed item is new.
Fresh new_items(const Digest& d, Dedup& seen) {
  Fresh f;
  for (const auto& id : d.approvals)
    if (!seen.approvals.count(id)) f.approvals.push_back(id);
  f.unread = fresh_of(d.unread, seen.unread);
  f.disabled = fresh_of(d.disabled, seen.disabled);
  f.inbox_items = fresh_of(d.inbox_items, seen.inbox_items);
  f.delegated_done = fresh_of(d.delegated_done, seen.delegated_done);
  f.receipts = fresh_of(d.receipts, seen.receipts);
  // Replaced, not merged: an item that leaves the list and comes back is announced again.
  seen.approvals = {d.approvals.begin(), d.approvals.end()};
  seen.unread = ids_of(d.unread);
  seen.disabled = ids_of(d.disabled);
  seen.inbox_items = ids_of(d.inbox_items);
  seen.delegated_done = ids_of(d.delegated_done);
  seen.receipts = ids_of(d.receipts);
  return f;
}

std::vector<Notice> notices(const Digest& d, const Fresh& f) {
  std::vector<Notice> out;

  if (!f.approvals.empty()) {
    const std::uint64_t k = f.approvals.size();
    // The larger of the new count and a() is shown: with 3 new approvals and a() still 1, the body
    // says 3.
    std::string body = fmt::format(fmt::runtime(t::kApprovalsBody), std::max<std::uint64_t>(k, d.a()));
    // Indexed by id: both lists can hold a hundred thousand entries from a hostile gateway.
    const std::unordered_set<std::string_view> fresh_ids(f.approvals.begin(), f.approvals.end());
    std::vector<FromItem> from_delegation;
    // Picks the delegated entries whose id is among the new approvals, so only new delegated
    // approvals name their senders.
    for (const auto& del : d.delegated)
      if (fresh_ids.count(del.id)) from_delegation.push_back(del);
    if (!from_delegation.empty()) {
      const auto phrase = from_phrase(from_delegation);
      // With no sender named, the owner part is left empty and only the count is added.
      const auto owner = phrase.empty() ? std::string() : fmt::format(fmt::runtime(t::kOwner), phrase);
      body += fmt::format(fmt::runtime(t::kApprovalsDelegated), from_delegation.size(), owner);
    }
    out.push_back({t::kApprovalsTitle, std::move(body), kApprovalsId});
  }

  if (!f.inbox_items.empty()) {
    const std::uint64_t k = f.inbox_items.size();
    const auto phrase = from_phrase(f.inbox_items);
    const auto first = phrase.empty() ? fmt::format(fmt::runtime(t::kInboxAnon), k)
                                      : fmt::format(fmt::runtime(t::kInboxFrom), phrase, k);
    // The total is added only when it exceeds the new ones: k = 2 with p() = 5 adds it, p() = 2
    // does not.
    const auto tail = d.p() > k ? fmt::format(fmt::runtime(t::kInboxTail), d.p()) : std::string();
    out.push_back({t::kInboxTitle, fmt::format(fmt::runtime(t::kInboxBody), first, tail), kInboxId});
  }

  if (!f.unread.empty()) {
    const std::uint64_t k = f.unread.size();
    auto [labels, more] = job_labels(f.unread);
    // Same rule as the inbox tail, against u().
    const auto tail = d.u() > k ? fmt::format(fmt::runtime(t::kScheduleTail), d.u()) : std::string();
    out.push_back({t::kScheduleTitle,
                   fmt::format(fmt::runtime(t::kScheduleBody), labels, more ? t::kMore : "", tail), kScheduleId});
  }

  if (!f.delegated_done.empty()) {
    const std::uint64_t k = f.delegated_done.size();
    const auto phrase = from_phrase(f.delegated_done);
    out.push_back({t::kDoneTitle,
                   phrase.empty() ? fmt::format(fmt::runtime(t::kDoneAnon), k)
                                  : fmt::format(fmt::runtime(t::kDoneFrom), phrase, k),
                   kDelegatedDoneId});
  }

  if (!f.receipts.empty()) {
    std::string joined;
    // One line per outcome, in the fixed order accepted, rejected, expired, joined by kReceiptSep;
    // an outcome with no new receipts adds nothing.
    for (Outcome o : {Outcome::Accepted, Outcome::Rejected, Outcome::Expired}) {
      std::vector<ReceiptItem> group;
      for (const auto& r : f.receipts)
        if (r.outcome == o) group.push_back(r);
      if (group.empty()) continue;
      if (!joined.empty()) joined += t::kReceiptSep;
      joined += receipt_line(o, from_phrase(group), group.size());
    }
    out.push_back({t::kReceiptsTitle, fmt::format(fmt::runtime(t::kReceiptsBody), joined), kReceiptsId});
  }

  if (!f.disabled.empty()) {
    // Unlike the other kinds, this notice carries no running total.
    auto [labels, more] = job_labels(f.disabled);
    out.push_back({t::kDisabledTitle, fmt::format(fmt::runtime(t::kDisabledBody), labels, more ? t::kMore : ""),
                   kDisabledId});
  }
  return out;
}

}  // namespace qv::notify
