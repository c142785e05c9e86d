/*
 * Builds the fragment of the splash page's address that carries its status. splash_fragment first
 * caps the message with capped_message, then form-encodes it with form_urlencode and joins it to
 * the kind. with_fragment puts such a fragment onto a recorded address, replacing any fragment it
 * had.
 */
#include "core/web/splash_fragment.h"

#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/base/texts.h"
#include "core/base/utf8.h"

namespace qv::policy {

using ascii::is_ascii_alpha;
using ascii::is_ascii_digit;

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Keeps ASCII letters, digits and *-._ as they are, turns space into '+' and writes every
    // other byte as %XX in upper-case hex, so "a b/é" becomes "a+b%2F%C3%A9".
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
  const std::size_t head = utf8_cut(msg, room / 4);
  // For a 40000-byte message, head is at most 8160 bytes and the tail starts at 40000 - 24480 =
  // 15520, moved forward past UTF-8 continuation bytes so that no sequence is split.
  std::size_t from = msg.size() - (room - room / 4);
  while (from < msg.size() && (static_cast<unsigned char>(msg[from]) & 0xC0) == 0x80) ++from;
  std::string out(msg.substr(0, head));
  // The note is given the count of bytes dropped between the head and the tail.
  out += fmt::format(fmt::runtime(texts::splash::kMessageCut), from - head);
  out += msg.substr(from);
  return out;
}

std::string splash_fragment(std::string_view kind, std::string_view msg) {
  return fmt::format("kind={}&msg={}", kind, form_urlencode(capped_message(msg)));
}

std::string with_fragment(std::string_view url, std::string_view fragment) {
  while (!fragment.empty() && fragment.front() == '#') fragment.remove_prefix(1);
  // Everything from the first '#' of the address is dropped, and a fresh '#' always follows.
  std::string out(url.substr(0, url.find('#')));
  out.push_back('#');
  // As the URL parser's fragment state: tabs and newlines vanish, a few bytes are escaped.
  for (char ch : fragment) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c <= 0x1F || c >= 0x7F || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`')
      out += fmt::format("%{:02X}", c);
    else
      out.push_back(ch);
  }
  return out;
}

}  // namespace qv::policy
