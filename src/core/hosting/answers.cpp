/*
 * Reads the gateway's raw answers and small files as plain text, with no I/O. split_http_response
 * decodes the raw bytes lossily, cuts them at the first blank line, and takes the status from the
 * second whitespace-separated word of the first line. The whitespace helpers and parse_u16_decimal
 * serve that split. parse_console_json and lock_enabled_in read JSON text, while usable_token and
 * console_target_url decide whether a token may travel and build the console address from it.
 */
#include "core/hosting/answers.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/base/json_read.h"
#include "core/base/utf8.h"

namespace qv::policy {

namespace {

using json = nlohmann::json;
using ascii::is_ascii_digit;
using json_read::parse_json;
using json_read::unsigned_at;

// Length of the Unicode White_Space character at the start of valid UTF-8 `s`, or 0.
std::size_t whitespace_len(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  // ASCII tab, line feed, vertical tab, form feed, carriage return and space.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // U+0085 and U+00A0 are the two-byte sequences C2 85 and C2 A0.
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // Every remaining match is three bytes long, so shorter input cannot hold one.
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    // In valid UTF-8 the third byte is a continuation byte of at least 0x80, so d <= 0x8A means
    // 0x80..0x8A, which is U+2000..U+200A.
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
  while (i < s.size()) {
    const std::size_t w = whitespace_len(s.substr(i));
    if (w > 0) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
      i += w;
    } else {
      if (!in_word) start = i;
      in_word = true;
      // Stepping one byte at a time is fine inside a multi-byte character, because no whitespace
      // lead byte tested above is a continuation byte. For example, "HTTP/1.1 200 OK" gives
      // "HTTP/1.1", "200" and "OK".
      ++i;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::optional<std::uint16_t> parse_u16_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after each digit, so v stays small. "65536" is refused, and "00080" gives 80
    // because leading zeros are accepted.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<HttpResponse> split_http_response(std::string_view raw) {
  // Decoding first makes the status line valid UTF-8, as split_whitespace requires.
  const std::string text = utf8_lossy(raw);
  const auto sep = text.find("\r\n\r\n");
  if (sep == std::string::npos) return std::nullopt;
  const std::string_view head = std::string_view(text).substr(0, sep);
  // Only the status line is read. With no '\n' in the head, find gives npos and the whole head is
  // taken.
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = split_whitespace(line);
  // A line such as "HTTP/1.0" with no status word gives nothing.
  if (words.size() < 2) return std::nullopt;
  const auto status = parse_u16_decimal(words[1]);
  if (!status) return std::nullopt;
  return HttpResponse{*status, text.substr(sep + 4)};
}

std::optional<ConsoleLocation> parse_console_json(std::string_view text) {
  const json j = parse_json(text);
  const auto pid = unsigned_at(j, "pid");
  const auto port = unsigned_at(j, "port");
  // A pid of 0 is accepted; only values wider than 32 bits are refused.
  if (!pid || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return ConsoleLocation{static_cast<std::uint32_t>(*pid), static_cast<std::uint16_t>(*port)};
}

bool lock_enabled_in(std::string_view text) {
  const json j = parse_json(text);
  if (!j.is_object()) return false;
  const auto it = j.find("enabled");
  // Only a JSON true turns the lock on. "true" as a string, 1, a missing key or a non-object all
  // count as off.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// ---- console address ----

bool usable_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  // Allowed bytes are 0x21..0x7E. Where char is signed, bytes of 0x80 and above are negative and
  // fail c > 0x20.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::optional<std::string> console_target_url(std::optional<std::uint16_t> port,
                                              const std::optional<std::string>& token, bool lock_on) {
  if (!port || !token) return std::nullopt;
  // With the lock on, the token is kept out of the address.
  if (lock_on) return fmt::format("http://127.0.0.1:{}/", *port);
  return fmt::format("http://127.0.0.1:{}/#token={}", *port, *token);
}

}  // namespace qv::policy
