/*
 * Pure functions over text that the application uses to launch its gateway, read the gateway's
 * answers, build console and splash addresses and decide which addresses the window may show.
 * utf8_lossy turns arbitrary bytes into valid UTF-8, and utf8_cut and capped_message shorten text
 * without splitting a character. The JSON readers parse without exceptions, so malformed input
 * reads as absent values. parse_url trims the input, reads the scheme and hands the authority to
 * parse_authority, which normalizes hosts of special schemes (percent-decoding, lowercasing, IPv4
 * and IPv6 forms) and keeps other hosts opaque. None of the functions keeps state between calls.
 */
#include "core/web/policy.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/texts.h"

namespace qv::policy {

namespace {

using json = nlohmann::json;

// U+FFFD encoded as UTF-8, written by utf8_lossy once for each invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Parses without exceptions; a failure is a discarded value.
json parse_json(std::string_view text) { return json::parse(text, nullptr, false); }

// Only integers written without sign or fraction count (nlohmann stores those as unsigned).
std::optional<std::uint64_t> unsigned_at(const json& obj, const char* key) {
  // For example 8080 qualifies, while -1, 8080.0 and "8080" all read as absent, as does any key of
  // a non-object.
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// -1 marks a non-hex character; callers compare the value with their radix, so this also serves
// decimal and octal digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the Unicode White_Space character at the start of valid UTF-8 `s`, or 0.
std::size_t whitespace_len(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // Every remaining whitespace character takes three bytes, so shorter input cannot hold one.
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Splits valid UTF-8 at runs of Unicode whitespace.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  // Empty input, or whitespace only, gives an empty list; "  a  b " gives "a" and "b", as views
  // into `s` that are valid only as long as its text.
  while (i < s.size()) {
    const std::size_t w = whitespace_len(s.substr(i));
    if (w > 0) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
      i += w;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

// The limit is checked after each digit, so the 32-bit value never overflows: "00080" gives 80,
// while "65536" and "0000070000" fail.
std::optional<std::uint16_t> parse_u16_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// ---- URL parsing (the subset of the WHATWG URL Standard that the navigation rule reads) ----

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Characters that can never appear in a host, opaque hosts included; '%' is not among them because
// it starts an escape.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every C0 control, DEL and any '%' still left after decoding.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Only complete %XX escapes are decoded; "a%2" and "%zz" pass unchanged.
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
  // Examples: "0x" alone is 0, "010" is 8, "08" fails because 8 is not an octal digit, and a lone
  // "0" is read as decimal.
  if (s.empty()) return std::nullopt;
  int radix = 10;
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

// Empty parts are kept: "a..b." gives "a", "", "b", "", and an empty string gives one empty part,
// so the result is never empty and back() is always valid.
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

// One trailing dot is ignored. "example.com" does not end in a number, while "example.0x10" does,
// because 0x10 parses, and it then fails in parse_ipv4.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // More than four parts cannot form an address.
  if (parts.size() > 4) return std::nullopt;
  std::array<std::uint64_t, 4> nums{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    nums[i] = *n;
  }
  // Each part but the last must fit one byte; the last fills all the remaining bytes.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  const std::size_t n = parts.size();
  // The last part may span 5 - n bytes: with two parts it must be below 2^24, so "127.1" becomes
  // 127 << 24 plus 1, written 127.0.0.1.
  if (nums[n - 1] >= (1ull << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t addr = nums[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) addr += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
}

// `s` is the text between the brackets; the result is the bracketed, compressed serialization.
std::optional<std::string> parse_ipv6(std::string_view s) {
  // Fills eight 16-bit pieces; compress remembers the piece index where "::" stood, and the pieces
  // read after it are moved to the end afterwards.
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  const auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  // A leading ':' is valid only as part of a leading "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits per piece; a fifth stays in the input, where the checks below refuse
    // it.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A '.' means the digits just read begin an embedded IPv4 address: p steps back over them and
    // reads them again as decimal bytes, two per piece, which must leave room within six pieces.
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
          // A byte with a leading zero, such as "01", is refused, as is any value above 255.
          if (!v4) v4 = d;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + d;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    // A ':' must be followed by more input, so a single trailing colon fails.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end: for "1::2", a[0] is 1 and a[2] is 2 with compress
  // 2, and the swap puts the 2 at index 7 with zeros between.
  if (compress) {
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
      // At the start the run needs both colons; elsewhere the previous piece has already written
      // one.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Host of a special scheme. Non-ASCII domains would need IDNA mapping; we do not map them and
// refuse instead, which only ever refuses more.
std::optional<std::string> parse_special_host(std::string_view input) {
  // Brackets mean IPv6; a '[' without a closing ']' is an error rather than a domain.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding first puts escaped characters through the same checks: "%41" becomes "a", and "%2F"
  // is refused as '/'.
  std::string domain = percent_decode(input);
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || is_forbidden_domain_char(u)) return std::nullopt;
    c = ascii_lower(c);
  }
  // Labels with the "xn--" prefix are refused like raw non-ASCII.
  for (auto label : split_dots(domain))
    if (label.substr(0, 4) == "xn--") return std::nullopt;
  // A numeric-looking domain must be valid IPv4 and comes back in dotted form; any other domain is
  // returned lowercased.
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
    if (is_forbidden_host_char(u)) return std::nullopt;
    // Byte 0xC3, for example, becomes "%C3", while '%' and letters pass unchanged and keep their
    // case.
    if (u <= 0x1F || u >= 0x7F) out += fmt::format("%{:02X}", u);
    else out.push_back(c);
  }
  return out;
}

// Fills credentials, host and port from an authority; false when the URL parser would fail.
bool parse_authority(std::string_view auth, bool special, UrlParts& u) {
  // The last '@' ends the credentials, so in "a@b@host" the username is "a@b"; inside them the
  // first ':' splits off the password, and "user:@host" sets no password.
  const auto at = auth.rfind('@');
  const bool has_at = at != std::string_view::npos;
  if (has_at) {
    const auto cred = auth.substr(0, at);
    const auto colon = cred.find(':');
    u.username = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos && colon + 1 < cred.size())
      u.password = std::string(cred.substr(colon + 1));
    auth.remove_prefix(at + 1);
  }
  // Host and port split at the first ':' outside brackets.
  std::size_t split = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" splits before "8080".
  bool in_brackets = false;
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    else if (auth[i] == ']') in_brackets = false;
    else if (auth[i] == ':' && !in_brackets) { split = i; break; }
  }
  const auto host_text = auth.substr(0, split);
  const bool has_port_text = split != std::string_view::npos;
  if (host_text.empty()) {
    if (special || has_at || has_port_text) return false;
    u.host = std::string();
    return true;
  }
  u.host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!u.host) return false;
  if (has_port_text) {
    const auto port_text = auth.substr(split + 1);
    // An empty port after ':' is accepted and leaves the port unset.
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

// ---- launch plan ----

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      // ASCII runs go across in one piece (the output pump converts whole batches of lines).
      std::size_t run = i + 1;
      while (run < bytes.size() && b(run) < 0x80) ++run;
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    // Well-formed sequences: the lead byte fixes the length and the range of the second byte.
    std::size_t len = 0;
    // lo and hi narrow the second byte's range to exclude overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, and each becomes one
    // replacement.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    // Stops at the first byte that does not fit or at the end of input. E0 80 gives two
    // replacements: 80 fails E0's second-byte range, and is then a lone continuation byte.
    for (; k < len && i + k < bytes.size(); ++k) {
      const unsigned char d = b(i + k);
      const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (k == len) out.append(bytes.substr(i, len));
    else out += kReplacement;  // one replacement for the maximal invalid subpart
    i += k;
  }
  return out;
}

// Returns a length no greater than max that does not split a sequence: for "aé" (61 C3 A9) and max
// 2 it returns 1; text[max] is in range because the size exceeds max.
std::size_t utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  // Step back over continuation bytes to the start of the sequence the cut would split; a
  // sequence is at most four bytes, so anything further back is not UTF-8 anyway.
  std::size_t at = max;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
  // If stepping back three bytes still lands on a continuation byte, the cut stays at max.
  return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 ? max : at;
}

std::vector<std::string> gateway_args(std::string_view script, std::string_view data_dir,
                                      std::string_view stage_dir) {
  // Paths go through utf8_lossy, so the arguments are valid UTF-8 whatever bytes the paths hold.
  return {"--experimental-strip-types",
          "--disable-warning=ExperimentalWarning",
          utf8_lossy(script),
          "serve",
          "--port",
          "0",
          "--data",
          utf8_lossy(data_dir),
          "--backend",
          "auto",
          "--exit-on-stdin-close",
          "--allow-unconfigured",
          "--stage-sandbox",
          utf8_lossy(stage_dir)};
}

std::string path_with_docker(std::string_view path, std::string_view home) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  // Empty entries, such as those from "::" or a leading ':', are dropped.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) dirs.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  // An empty or colon-only PATH is replaced by four standard system folders.
  if (dirs.empty()) dirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  const std::string extra[] = {"/usr/local/bin", "/opt/homebrew/bin",
                               "/Applications/Docker.app/Contents/Resources/bin",
                               std::string(home) + "/.docker/bin"};
  // Each extra folder is added once, after the existing ones, so earlier entries keep precedence.
  for (const auto& e : extra)
    if (std::find(dirs.begin(), dirs.end(), e) == dirs.end()) dirs.push_back(e);
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += ':';
    out += dirs[i];
  }
  return out;
}

// ---- gateway answers ----

std::optional<HttpResponse> split_http_response(std::string_view raw) {
  // The whole answer is made valid UTF-8 first, so the body can differ from the raw bytes where
  // those were invalid.
  const std::string text = utf8_lossy(raw);
  const auto sep = text.find("\r\n\r\n");
  if (sep == std::string::npos) return std::nullopt;
  const std::string_view head = std::string_view(text).substr(0, sep);
  // Only the status line is read: its second word must be a decimal number up to 65535, so
  // "HTTP/1.1 200 OK" gives 200; headers are not interpreted.
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = split_whitespace(line);
  if (words.size() < 2) return std::nullopt;
  const auto status = parse_u16_decimal(words[1]);
  if (!status) return std::nullopt;
  // The body is everything after the first blank line, with no length or chunk handling.
  return HttpResponse{*status, text.substr(sep + 4)};
}

std::optional<ConsoleLocation> parse_console_json(std::string_view text) {
  const json j = parse_json(text);
  const auto pid = unsigned_at(j, "pid");
  const auto port = unsigned_at(j, "port");
  // The pid must fit 32 bits and the port lie between 1 and 65535; either one missing or of
  // another type fails.
  if (!pid || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return ConsoleLocation{static_cast<std::uint32_t>(*pid), static_cast<std::uint16_t>(*port)};
}

bool lock_enabled_in(std::string_view text) {
  const json j = parse_json(text);
  if (!j.is_object()) return false;
  const auto it = j.find("enabled");
  // Only a literal true counts; malformed JSON, a missing key or "enabled": 1 all read as off.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::optional<bool> parse_isolated(std::string_view text) {
  const json j = parse_json(text);
  if (!j.is_object()) return std::nullopt;
  const auto sb = j.find("sandbox");
  if (sb == j.end() || !sb->is_object()) return std::nullopt;
  const auto iso = sb->find("isolated");
  // A missing or malformed value gives nothing, which stays distinct from an explicit false.
  if (iso == sb->end() || !iso->is_boolean()) return std::nullopt;
  return iso->get<bool>();
}

std::optional<Activity> parse_activity(std::string_view text) {
  const json j = parse_json(text);
  if (!j.is_object()) return std::nullopt;
  const auto counts = j.find("counts");
  if (counts == j.end()) return std::nullopt;
  // Absent or non-integer counts read as 0, and so does everything when "counts" is not an object;
  // a missing "counts" fails the parse.
  const std::uint64_t running = unsigned_at(*counts, "running").value_or(0);
  const std::uint64_t queued = unsigned_at(*counts, "queued").value_or(0);
  // Saturate rather than wrap: an absurd count must not read as "nothing running".
  const std::uint64_t busy =
      running > std::numeric_limits<std::uint64_t>::max() - queued ? std::numeric_limits<std::uint64_t>::max()
                                                                  : running + queued;
  // pendingApprovals is read from the top level, not from counts.
  return Activity{busy, unsigned_at(j, "pendingApprovals").value_or(0)};
}

// ---- console address ----

bool usable_token(std::string_view token) {
  // Non-empty, at most kMaxTokenBytes long, and only printable ASCII without space.
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::optional<std::string> console_target_url(std::optional<std::uint16_t> port,
                                              const std::optional<std::string>& token, bool lock_on) {
  if (!port || !token) return std::nullopt;
  // With the lock on, the token stays out of the address; otherwise it travels in the fragment,
  // which browsers do not send to the server.
  if (lock_on) return fmt::format("http://127.0.0.1:{}/", *port);
  return fmt::format("http://127.0.0.1:{}/#token={}", *port, *token);
}

// ---- splash fragment ----

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Letters, digits and * - . _ pass, space becomes '+', and every other byte becomes %XX in
    // upper-case hex, each byte of a UTF-8 sequence on its own: "a b/é" gives "a+b%2F%C3%A9".
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string capped_message(std::string_view msg) {
  if (msg.size() <= kMaxSplashMessageBytes) return std::string(msg);
  // A quarter for the start (what went wrong), the rest for the end (the last output lines).
  const std::size_t room = kMaxSplashMessageBytes - 128;  // the note itself
  // Neither end splits a UTF-8 sequence: utf8_cut shortens the head and the tail start moves past
  // continuation bytes, so each part can come out a few bytes under its share.
  const std::size_t head = utf8_cut(msg, room / 4);
  // With a room of 1000, the head takes up to 250 bytes and the tail the last 750; the note
  // reports from - head, the count of bytes left out.
  std::size_t from = msg.size() - (room - room / 4);
  while (from < msg.size() && (static_cast<unsigned char>(msg[from]) & 0xC0) == 0x80) ++from;
  std::string out(msg.substr(0, head));
  out += fmt::format(fmt::runtime(texts::splash::kMessageCut), from - head);
  out += msg.substr(from);
  return out;
}

std::string splash_fragment(std::string_view kind, std::string_view msg) {
  // The cap applies to the raw bytes before encoding, and encoding can make the fragment up to
  // three times longer.
  return fmt::format("kind={}&msg={}", kind, form_urlencode(capped_message(msg)));
}

std::string with_fragment(std::string_view url, std::string_view fragment) {
  while (!fragment.empty() && fragment.front() == '#') fragment.remove_prefix(1);
  // Any fragment already in url is replaced, and leading '#' characters of the new one are
  // dropped, so "#a" and "a" give the same result.
  std::string out(url.substr(0, url.find('#')));
  out.push_back('#');
  // As the URL parser's fragment state: tabs and newlines vanish, a few bytes are escaped.
  for (char ch : fragment) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Controls, DEL, bytes above 0x7F, space, '"', '<', '>' and '`' become %XX; everything else,
    // '%' included, passes as written.
    if (c <= 0x1F || c >= 0x7F || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`')
      out += fmt::format("%{:02X}", c);
    else
      out.push_back(ch);
  }
  return out;
}

// ---- navigation ----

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
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  // A scheme starts with a letter and continues with letters, digits, '+', '-' and '.', lowercased
  // as it is read.
  while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    u.scheme.push_back(ascii_lower(input[i++]));
  if (i >= input.size() || input[i] != ':') return std::nullopt;  // no scheme: relative, needs a base
  std::string_view rest = std::string_view(input).substr(i + 1);

  const bool special = is_special(u.scheme);
  // For special schemes a backslash counts as a slash, both here and where the authority's end is
  // found.
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (u.scheme == "file") {
    // Never allowed; parsed only far enough to name the host.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      // The host runs to the first slash, backslash, '?' or '#'; it is only lowercased, never
      // validated.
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
  // The authority ends at the first slash (or backslash, for special schemes), '?' or '#'; the
  // rest keeps the path, query and fragment unparsed.
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  // A host or port that fails to parse makes the whole URL fail.
  if (!parse_authority(rest.substr(0, end), special, u)) return std::nullopt;
  u.rest = std::string(rest.substr(end));
  return u;
}

bool is_allowed_navigation(std::string_view url, std::optional<std::uint16_t> console_port) {
  const auto u = parse_url(url);
  if (!u) return false;
  // Credentials refuse a URL whatever its scheme.
  if (!u->username.empty() || u->password) return false;
  if (u->scheme == "http")
    return u->host == "127.0.0.1" && console_port && u->port && *u->port == *console_port;
  if (u->scheme == kAssetScheme) {
    // The asset scheme is not special, so its host is opaque and keeps its case: only the exact
    // "localhost" we serve from counts, and a port would make it another origin.
    return u->host == "localhost" && !u->port;
  }
  // Compares the raw input, so only that exact text passes, not forms the parser would accept such
  // as "ABOUT:blank" or the same text with spaces around it.
  if (u->scheme == "about") return url == "about:blank";
  // Every other scheme, file included, is refused.
  return false;
}

}  // namespace qv::policy
