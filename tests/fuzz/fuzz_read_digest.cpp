/*
 * Fuzzes digest reading and the notice pipeline. Every id in a parsed digest must be 1 to 128
 * bytes, and any job or sender name must be 1 to 25 characters, trimmed and free of control
 * characters. Notices are then built twice with one Dedup: the first pass gives at most one notice
 * per kind, all valid UTF-8, and the second gives none.
 */
#include <set>

#include "core/hub/notify.h"
#include "core/base/utf8.h"
#include "fuzz_util.h"

namespace {

bool valid_utf8(const std::string& s) { return qv::policy::utf8_lossy(s) == s; }

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), which is the character count of
  // valid UTF-8; for "é" (C3 A9) it gives 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_name(const qv::notify::Name& n) {
  if (!n) return;
  qvfuzz::check(!n->empty() && chars(*n) <= 25, "a name is 1 to 25 characters");
  qvfuzz::check(n->front() != ' ' && n->back() != ' ', "a name is trimmed");
  for (unsigned char c : *n) qvfuzz::check(c >= 0x20 && c != 0x7F, "no control character in a name");
}

template <class Items>
void check_items(const Items& items) {
  for (const auto& it : items) {
    qvfuzz::check(!it.id.empty() && it.id.size() <= 128, "an id is 1 to 128 bytes");
    // The requires expressions check job and from only on the item types that have those members.
    if constexpr (requires { it.job; }) check_name(it.job);
    if constexpr (requires { it.from; }) check_name(it.from);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto d = qv::notify::read_digest(qvfuzz::text(data, size));
  if (!d) return 0;
  for (const auto& id : d->approvals) qvfuzz::check(!id.empty() && id.size() <= 128, "an approval id is 1 to 128 bytes");
  check_items(d->unread);
  check_items(d->disabled);
  check_items(d->delegated);
  check_items(d->inbox_items);
  check_items(d->delegated_done);
  check_items(d->receipts);

  // Two passes: everything is new, then nothing is.
  qv::notify::Dedup seen;
  const auto first = qv::notify::notices(*d, qv::notify::new_items(*d, seen));
  std::set<std::string> kinds;
  for (const auto& n : first) {
    qvfuzz::check(kinds.insert(n.id).second, "one notice per kind");
    qvfuzz::check(valid_utf8(n.body) && valid_utf8(n.title), "notices are UTF-8");
  }
  qvfuzz::check(qv::notify::notices(*d, qv::notify::new_items(*d, seen)).empty(), "nothing is new twice");
  return 0;
}
