/*
 * Turns the update endpoint's JSON answer into a Manifest. It checks the version as semver and an
 * optional RFC 3339 publication date, then reads either a per-platform map or a single flat url
 * and signature. select_platform picks the entry for a Target by trying its platform_keys in
 * order, and endpoint_url fills the endpoint's placeholders from the same Target and the current
 * version.
 */
#include "core/update/manifest.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/texts.h"

namespace qv::update_client {

namespace {

namespace T = texts::update_client;
using json = nlohmann::json;

// ---- RFC 3339 date-time ----

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool eat_any(std::string_view cs) {
    if (i < s.size() && cs.find(s[i]) != std::string_view::npos) return ++i, true;
    return false;
  }
  // Reads exactly n ASCII digits as a number, or gives nothing, leaving i unchanged, when fewer
  // than n characters remain or one is not a digit; "07:" with n = 2 gives 7 and moves i by 2.
  std::optional<int> digits(std::size_t n) {
    if (s.size() - i < n) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
};

// Month must already be range-checked to 1..12, since it indexes kDays directly. A year divisible
// by 100 is leap only when it is also divisible by 400.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Keeps RFC 3986's unreserved characters and writes every other byte as %XX in upper-case hex, one
// byte at a time, so "1.0+b" becomes "1.0%2Bb".
std::string percent_encode(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Searching again after the inserted text, not from its start, keeps a replacement that contains
  // `from` from being matched again without end.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// An absent or null value gives nothing without an error; only a present value of another type
// sets *error, which callers test after the call.
std::optional<std::string> optional_string(const json& doc, const char* key, std::string* error) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *error = fmt::format(T::kNotString, key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown processor architecture: add its release name here"
#endif
}

std::vector<std::string> Target::platform_keys() const {
  const std::string base = os + "-" + arch;
  if (bundle_type) return {base + "-" + *bundle_type, base};
  return {base};
}

// Returns at the first failure, in order: date, T or t, time, optional fraction, Z/z or a ±hh:mm
// offset, then nothing more. The day is checked against the month's real length, so the 29th of
// February fails in a year not divisible by 4.
std::optional<std::string> rfc3339_error(std::string_view text) {
  Cursor c{text};
  const auto year = c.digits(4);
  if (!year || !c.eat('-')) return "expected the year as YYYY-";
  const auto month = c.digits(2);
  if (!month || !c.eat('-')) return "expected the month as MM-";
  if (*month < 1 || *month > 12) return "month out of range";
  const auto day = c.digits(2);
  if (!day) return "expected the day as DD";
  if (*day < 1 || *day > days_in_month(*year, *month)) return "day out of range";
  if (!c.eat_any("Tt")) return "expected T between date and time";
  const auto hour = c.digits(2);
  if (!hour || !c.eat(':')) return "expected the hour as hh:";
  const auto minute = c.digits(2);
  if (!minute || !c.eat(':')) return "expected the minute as mm:";
  const auto second = c.digits(2);
  if (!second) return "expected the second as ss";
  if (*hour > 23 || *minute > 59 || *second > 60) return "time out of range";  // 60: a leap second
  if (c.eat('.')) {
    const auto start = c.i;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') ++c.i;
    if (c.i == start) return "expected digits after the decimal point";
  }
  if (!c.eat_any("Zz")) {
    if (!c.eat_any("+-")) return "expected an offset (Z, +hh:mm or -hh:mm)";
    const auto oh = c.digits(2);
    if (!oh || !c.eat(':')) return "expected the offset hours as hh:";
    const auto om = c.digits(2);
    if (!om) return "expected the offset minutes as mm";
    if (*oh > 23 || *om > 59) return "offset out of range";
  }
  if (c.i != text.size()) return "trailing characters";
  return std::nullopt;
}

Result<Manifest> parse_manifest(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Err{fmt::format(T::kBadJson, e.what())};
  }
  if (!doc.is_object()) return Err{std::string(T::kNotObject)};

  Manifest m;
  std::string error;
  // The version comes from "name" only when "version" is missing altogether; a present but null
  // "version" still counts as unset.
  const auto version_key = doc.contains("version") ? "version" : "name";
  const auto version = optional_string(doc, version_key, &error);
  if (!error.empty()) return Err{error};
  if (!version) return Err{std::string(T::kVersionNotSet)};
  std::string_view v = *version;
  while (v.starts_with('v')) v.remove_prefix(1);
  const auto parsed = semver::parse(v);
  if (!parsed) return Err{fmt::format(T::kBadVersion, json(*version).dump())};
  m.version = *parsed;

  m.notes = optional_string(doc, "notes", &error);
  m.pub_date = optional_string(doc, "pub_date", &error);
  if (!error.empty()) return Err{error};
  if (m.pub_date) {
    if (const auto why = rfc3339_error(*m.pub_date)) return Err{std::string(T::kBadPubDate) + *why};
  }

  const auto platforms = doc.find("platforms");
  // A present, non-null platforms map decides the form: the top-level url and signature are then
  // never read, and one malformed entry refuses the whole manifest.
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Err{fmt::format(T::kBadPlatforms, "not an object")};
    for (const auto& [key, entry] : platforms->items()) {
      const auto url = entry.is_object() ? entry.find("url") : entry.end();
      const auto sig = entry.is_object() ? entry.find("signature") : entry.end();
      if (!entry.is_object() || url == entry.end() || !url->is_string() || sig == entry.end() || !sig->is_string())
        return Err{fmt::format(T::kBadPlatforms, fmt::format("`{}` needs the strings `url` and `signature`", key))};
      m.platforms[key] = {url->get<std::string>(), sig->get<std::string>()};
    }
    return m;
  }
  const auto url = optional_string(doc, "url", &error);
  if (!url) return Err{std::string(T::kUrlNotSet)};
  const auto signature = optional_string(doc, "signature", &error);
  if (!signature) return Err{std::string(T::kSignatureNotSet)};
  m.flat = PlatformEntry{*url, *signature};
  return m;
}

Result<PlatformEntry> select_platform(const Manifest& m, const Target& target) {
  if (m.flat) return *m.flat;
  const auto keys = target.platform_keys();
  // Keys are tried most specific first, "<os>-<arch>-<bundle type>" before "<os>-<arch>"; the
  // error lists every key that was tried.
  for (const auto& key : keys) {
    const auto it = m.platforms.find(key);
    if (it != m.platforms.end()) return it->second;
  }
  if (keys.size() == 1) return Err{fmt::format(T::kPlatformMissing, keys.front())};
  return Err{fmt::format(T::kFallbackPlatformsMissing, fmt::join(keys, ", "))};
}

std::string endpoint_url(std::string_view endpoint, std::string_view current_version, const Target& target) {
  std::string url(endpoint);
  // Only the current version is percent-encoded; os, arch and bundle type go in as they are, and a
  // missing bundle type becomes empty text.
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", percent_encode(current_version)},
      {"target", target.os},
      {"arch", target.arch},
      {"bundle_type", target.bundle_type.value_or("")},
  };
  for (const auto& [name, value] : values) {
    // Each {{name}} is also matched in its percent-encoded spelling, with upper- or lower-case
    // hex, so an endpoint whose braces were encoded still gets its values.
    replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
    replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  return url;
}

}  // namespace qv::update_client
