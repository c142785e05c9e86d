#pragma once
// What the gateway's overview says: the work running or queued, approvals waiting, and the
// sandbox's isolation. Text in, value out.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::policy {

std::optional<bool> parse_isolated(std::string_view text);

struct Activity {
  std::uint64_t busy = 0;
  std::uint64_t approvals = 0;
  bool operator==(const Activity&) const = default;
};

std::optional<Activity> parse_activity(std::string_view text);

}  // namespace qv::policy
