/*
 * Turns environment text into typed values. process_env reads getenv for each lookup, and the flag
 * and number parsers trim the raw value before judging it.
 */
#include "core/base/env.h"

#include <cstdlib>

namespace qv {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// A value of only whitespace gives an empty view; "  42\n" gives "42".
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// " 0 " is off, while "false" or "no" count as on.
bool env_flag_on(const std::optional<std::string>& value) {
  if (!value) return false;
  const auto t = trim(*value);
  return !t.empty() && t != "0";
}

// Only digits after one optional '+': "-3" and "1e3" are refused. With lo 1 and hi 60, " +90 "
// parses to 90 and is then refused as out of range.
std::optional<int> env_whole_number(const std::optional<std::string>& value, int lo, int hi) {
  if (!value) return std::nullopt;
  auto t = trim(*value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Nine digits at most: nothing can overflow, and anything longer is out of any range here.
  if (t.empty() || t.size() > 9) return std::nullopt;
  int n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

}  // namespace qv
