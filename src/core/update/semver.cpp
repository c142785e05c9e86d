/*
 * Parses versions of the form major.minor.patch with an optional -pre and +build list of
 * dot-separated identifiers, prints them back, and orders two versions. parse cuts off the build
 * first, then the pre-release, then requires exactly three numeric core parts. compare goes core
 * numbers, then pre-release, then build.
 */
#include "core/update/semver.h"

#include <algorithm>
#include <charconv>

namespace qv::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Empty text, non-digits and leading zeros ("01") are refused. from_chars reports values past
// 2^64-1 as out of range, so those are refused too.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers; `pre` forbids leading zeros in numeric ones.
std::optional<std::vector<std::string>> parse_idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  // Each identifier must be non-empty, so "a..b", a leading or trailing dot, or nothing after '+'
  // or '-' all fail.
  for (;;) {
    const auto dot = s.find('.');
    const auto id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    if (pre && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

// Decimal strings of any length, leading zeros allowed.
int compare_numeric(std::string_view a, std::string_view b) {
  // With zeros stripped, a longer digit string is the larger number. For the same value, text
  // order puts "007" before "7", since '0' sorts below '7'.
  const auto strip = [](std::string_view s) {
    const auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
  };
  const auto sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (const int c = sa.compare(sb)) return sign(c);
  return sign(a.compare(b));  // same number, different leading zeros
}

int compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Numeric identifiers rank below alphanumeric ones, numbers compare by value, and other pairs
    // compare by byte order.
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb)
      c = compare_numeric(a[i], b[i]);
    else if (na != nb)
      c = na ? -1 : 1;
    else
      c = sign(a[i].compare(b[i]));
    if (c != 0) return c;
  }
  // With an equal common prefix the shorter list ranks lower, so alpha < alpha.1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_u64(std::uint64_t a, std::uint64_t b) { return (a > b) - (a < b); }

}  // namespace

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::optional<Version> parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The build is cut off first, so a '-' inside it never starts a pre-release: "1.0.0+x-y" has no
  // pre.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_idents(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    core = text.substr(0, plus);
  }
  const auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_idents(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = parse_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (const int c = compare_u64(a.major, b.major)) return c;
  if (const int c = compare_u64(a.minor, b.minor)) return c;
  if (const int c = compare_u64(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_idents(a.pre, b.pre)) return c;
  // A version without build metadata ranks below one with it. Two build lists are then ordered
  // like pre-release lists.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_idents(a.build, b.build);
}

}  // namespace qv::semver
