/*
 * Reads two facts from gateway JSON: whether the sandbox is isolated and how busy the gateway is.
 * Each gives nullopt when the expected top-level shape is missing, while parse_activity fills
 * absent counts with 0, so an unknown result stays distinct from a plain zero.
 */
#include "core/hub/overview.h"

#include <limits>

#include "core/base/json_read.h"

namespace qv::policy {

namespace {

using json = nlohmann::json;
using json_read::parse_json;
using json_read::unsigned_at;

}  // namespace

std::optional<bool> parse_isolated(std::string_view text) {
  const json j = parse_json(text);
  if (!j.is_object()) return std::nullopt;
  const auto sb = j.find("sandbox");
  // Only a boolean isolated inside a sandbox object counts; a string "true" gives nullopt, not
  // true.
  if (sb == j.end() || !sb->is_object()) return std::nullopt;
  const auto iso = sb->find("isolated");
  if (iso == sb->end() || !iso->is_boolean()) return std::nullopt;
  return iso->get<bool>();
}

std::optional<Activity> parse_activity(std::string_view text) {
  const json j = parse_json(text);
  if (!j.is_object()) return std::nullopt;
  const auto counts = j.find("counts");
  // A body with no counts is unreadable, unlike one whose counts lack fields.
  if (counts == j.end()) return std::nullopt;
  const std::uint64_t running = unsigned_at(*counts, "running").value_or(0);
  const std::uint64_t queued = unsigned_at(*counts, "queued").value_or(0);
  // Saturate rather than wrap: an absurd count must not read as "nothing running".
  const std::uint64_t busy =
      running > std::numeric_limits<std::uint64_t>::max() - queued ? std::numeric_limits<std::uint64_t>::max()
                                                                  : running + queued;
  // pendingApprovals sits at the top level, not inside counts, and reads as 0 when absent.
  return Activity{busy, unsigned_at(j, "pendingApprovals").value_or(0)};
}

}  // namespace qv::policy
