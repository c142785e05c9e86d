/*
 * Parses URL text into UrlParts the way a WHATWG parser would for an absolute URL, and returns
 * nothing where that parser would fail. parse_url trims and strips the input, reads the scheme
 * and, unless the URL is a file or path-only URL, cuts out the authority for parse_authority.
 * parse_authority splits off credentials and port and hands the host to parse_special_host or
 * parse_opaque_host. Those hosts reach parse_ipv6 when bracketed, and special hosts reach
 * parse_ipv4 when their last label is numeric.
 */
#include "core/web/url.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/base/ascii.h"

namespace qv::policy {

namespace {

using ascii::ascii_lower;
using ascii::is_ascii_alpha;
using ascii::is_ascii_digit;

// Gives -1 for a non-hex character; ipv4_number also rejects digits at or above its radix, so '8'
// fails in octal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Serves both to mark a scheme as special and to drop an explicit port that equals the default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Checked after percent-decoding, so an encoded control or '%' is refused as well.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// "%41b" becomes "Ab"; a '%' without two hex digits after it is copied unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An IPv4 number: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves nothing to read and so counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: anything above fails the range check
  }
  return v;
}

// Always returns at least one part: "" gives [""] and "a..b." gives ["a", "", "b", ""].
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A single trailing dot is ignored, so "1.2.3.4." ends in "4"; an empty domain does not end in a
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  // Catches hex and octal labels, so "0x1f" counts as a number and "com" does not.
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::array<std::uint64_t, 4> nums{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    nums[i] = *n;
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  const std::size_t n = parts.size();
  // The last part fills the bytes that remain: below 2^32 alone, below 2^24 after one part, below
  // 256 after three.
  if (nums[n - 1] >= (1ull << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t addr = nums[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) addr += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
}

// `s` is the text between the brackets; the result is the bracketed, compressed serialization.
std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0, p = 0;
  // Index of the piece that follows "::", if any.
  std::optional<std::size_t> compress;
  const auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  // A leading colon must begin "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // A colon here is the second half of "::"; a second "::" fails.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    // At most four hex digits form a piece.
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // An embedded dotted IPv4 tail: the digits read so far are re-read as decimal, and it must
    // fill pieces 6 and 7.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned d = static_cast<unsigned>(at(p) - '0');
          // A decimal part with a leading zero such as "01" fails.
          if (!v4) v4 = d;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + d;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts make one 16-bit piece.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      // Exactly four decimal parts are required.
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end: "1::2" parses to [1,2,0,...] with compress 1, and
    // one swap gives [1,0,0,0,0,0,0,2].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // [1,0,0,0,0,0,0,2] is written "[1::2]" and [0,...,0,1] is written "[::1]"; skipped zeros
      // are not written.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // Lower-case hex without leading zeros.
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Host of a special scheme. Non-ASCII domains would need IDNA mapping; we do not map them and
// refuse instead, which only ever refuses more.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes first, so encoded bytes go through the same checks as literal ones.
  std::string domain = percent_decode(input);
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses non-ASCII and forbidden bytes; the rest is lower-cased.
    if (u >= 0x80 || is_forbidden_domain_char(u)) return std::nullopt;
    c = ascii_lower(c);
  }
  for (auto label : split_dots(domain))
    if (label.substr(0, 4) == "xn--") return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Host of any other scheme: kept as written (no case folding), non-ASCII and controls
// percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string out;
  for (char c : input) {
    const auto u = static_cast<unsigned char>(c);
    // A '%' passes through unchanged here, unlike in special hosts.
    if (is_forbidden_host_char(u)) return std::nullopt;
    if (u <= 0x1F || u >= 0x7F) out += fmt::format("%{:02X}", u);
    else out.push_back(c);
  }
  return out;
}

// Fills credentials, host and port from an authority; false when the URL parser would fail.
bool parse_authority(std::string_view auth, bool special, UrlParts& u) {
  // The last '@' ends the credentials, so "a@b@host" has credentials "a@b".
  const auto at = auth.rfind('@');
  const bool has_at = at != std::string_view::npos;
  if (has_at) {
    const auto cred = auth.substr(0, at);
    const auto colon = cred.find(':');
    u.username = std::string(cred.substr(0, colon));
    // The first ':' in the credentials splits username from password; an empty password stays
    // unset.
    if (colon != std::string_view::npos && colon + 1 < cred.size())
      u.password = std::string(cred.substr(colon + 1));
    auth.remove_prefix(at + 1);
  }
  // Host and port split at the first ':' outside brackets.
  std::size_t split = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 address, not to the port.
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    else if (auth[i] == ']') in_brackets = false;
    else if (auth[i] == ':' && !in_brackets) { split = i; break; }
  }
  const auto host_text = auth.substr(0, split);
  const bool has_port_text = split != std::string_view::npos;
  if (host_text.empty()) {
    // An empty host is allowed only for a non-special scheme with no credentials and no port, and
    // is recorded as "".
    if (special || has_at || has_port_text) return false;
    u.host = std::string();
    return true;
  }
  u.host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!u.host) return false;
  if (has_port_text) {
    const auto port_text = auth.substr(split + 1);
    // "host:" with nothing after the colon gives no port.
    if (!port_text.empty()) {
      std::uint32_t v = 0;
      for (char c : port_text) {
        if (!is_ascii_digit(c)) return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return false;
      }
      if (default_port(u.scheme) != v) u.port = static_cast<std::uint16_t>(v);
    }
  }
  return true;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  UrlParts u;
  std::size_t i = 0;
  // The scheme must start with an ASCII letter and is lower-cased as it is read.
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    u.scheme.push_back(ascii_lower(input[i++]));
  if (i >= input.size() || input[i] != ':') return std::nullopt;  // no scheme: relative, needs a base
  std::string_view rest = std::string_view(input).substr(i + 1);

  const bool special = is_special(u.scheme);
  // For special schemes a backslash counts as a slash.
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (u.scheme == "file") {
    // Never allowed; parsed only far enough to name the host.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      // The file host is only lower-cased, not validated.
      const auto end = std::min(rest.find_first_of("/\\?#"), rest.size());
      std::string host(rest.substr(0, end));
      std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
      u.host = std::move(host);
      rest.remove_prefix(end);
    } else {
      u.host = std::string();
    }
    u.rest = std::string(rest);
    return u;
  }

  if (special) {
    // Any run of slashes and backslashes leads to the authority, even none.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    u.rest = std::string(rest);  // path-only URL such as about:blank
    return u;
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  if (!parse_authority(rest.substr(0, end), special, u)) return std::nullopt;
  u.rest = std::string(rest.substr(end));
  return u;
}

}  // namespace qv::policy
