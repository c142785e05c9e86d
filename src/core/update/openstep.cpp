/*
 * Parses and writes the ASCII property-list form declared in the header. parse() checks UTF-8
 * first, then a recursive-descent Parser moves one cursor through the text. Parser::top reads one
 * value; when an '=' follows a leading string, it rewinds and reads the whole text again as a
 * brace-less dictionary. Containers recurse through value() with a depth counter that stops at
 * kMaxDepth, and skip() records an unterminated block comment in a flag that each caller tests.
 * The writer emits a compact, fully quoted form that the parser reads back to an equal Value.
 */
#include "core/update/openstep.h"

#include <fmt/format.h>

namespace qv::openstep {

// Searches from the last key back to the first, so of duplicate keys the one written last is
// returned. Gives nullptr when the key is absent or the dictionary is empty, since i-- > 0 never
// enters the loop for size 0.
const Value* Dict::find(std::string_view key) const {
  for (std::size_t i = keys.size(); i-- > 0;)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

bool Dict::operator==(const Dict& o) const { return keys == o.keys && values == o.values; }

namespace {

// Decodes one sequence per step and refuses stray continuation bytes, overlong forms, code points
// above U+10FFFF and UTF-16 surrogates. Example: E2 82 AC gives n = 2 and cp = 0x2, then 0x82,
// then 0x20AC, which passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned c = p[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence's last continuation byte sits at i + n, so that index must lie inside the text.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Callers pass at most 0xFFFF from a \U escape, 0777 from an octal one and up to 0x10FFFF from a
// surrogate pair, so the four-byte branch serves only paired surrogates.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Any other character ends an unquoted string, so "a-b.c" is one string while "a b" is two tokens.
bool unquoted_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Result<Value> top() {
    skip();
    if (at_end()) return fail("empty property list");
    const std::size_t start = i_;
    auto v = value(0);
    if (!v) return v;
    skip();
    if (unterminated_) return fail("unterminated comment");
    // A brace-less list of "key = value;" pairs (the strings-file form) is a dictionary.
    if (!at_end() && t_[i_] == '=' && std::holds_alternative<std::string>(v.value().v)) {
      // Example: for "a = b;" the first value is the string "a" and '=' follows it. i_ returns to
      // start and the whole text is read as an unbraced dictionary, which ends at the end of text
      // instead of at '}'.
      i_ = start;
      return dict_body(0, /*braced=*/false);
    }
    if (!at_end()) return fail("unexpected text after the value");
    return v;
  }

 private:
  bool at_end() const { return i_ >= t_.size(); }

  Err fail(std::string_view what) const {
    std::size_t line = 1;
    for (std::size_t k = 0; k < i_ && k < t_.size(); ++k)
      if (t_[k] == '\n') ++line;
    return Err{fmt::format("line {}: {}", line, what)};
  }

  // Whitespace and comments. An unterminated block comment is an error, found by the caller at
  // the end of the text.
  void skip() {
    while (!at_end()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++i_;
      } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '/') {
        while (!at_end() && t_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '*') {
        const auto end = t_.find("*/", i_ + 2);
        if (end == std::string_view::npos) {
          unterminated_ = true;
          i_ = t_.size();
        } else {
          i_ = end + 2;
        }
      } else {
        return;
      }
    }
  }

  Result<Value> value(int depth) {
    // Each container passes depth + 1 to its elements, so an element enclosed by kMaxDepth
    // containers is refused, bounding recursion on deeply nested input.
    if (depth >= kMaxDepth) return fail("nested too deeply");
    skip();
    if (unterminated_) return fail("unterminated comment");
    if (at_end()) return fail("unexpected end of text");
    const char c = t_[i_];
    if (c == '{') {
      ++i_;
      return dict_body(depth + 1, true);
    }
    if (c == '(') {
      ++i_;
      return array_body(depth + 1);
    }
    if (c == '<') {
      ++i_;
      return data_body();
    }
    auto s = string();
    if (!s) return Err{s.error()};
    return Value{std::move(s.value())};
  }

  Result<std::string> string() {
    if (at_end()) return fail("unexpected end of text");
    const char c = t_[i_];
    if (c == '"' || c == '\'') return quoted(c);
    const std::size_t start = i_;
    while (!at_end() && unquoted_char(t_[i_])) ++i_;
    // A stray ';' where a value should start gives "unexpected character 0x3b".
    if (i_ == start) return fail(fmt::format("unexpected character 0x{:02x}", static_cast<unsigned char>(c)));
    return std::string(t_.substr(start, i_ - start));
  }

  Result<std::string> quoted(char quote) {
    ++i_;
    std::string out;
    // A high surrogate waits for the next escape; if anything but a low surrogate follows,
    // flush_high writes U+FFFD in its place, also just before the closing quote.
    std::uint32_t high = 0;  // a pending UTF-16 high surrogate from \U
    auto flush_high = [&] {
      if (high) put_utf8(out, 0xFFFD);
      high = 0;
    };
    while (true) {
      if (at_end()) return fail("unterminated string");
      const char c = t_[i_++];
      if (c == quote) break;
      if (c != '\\') {
        flush_high();
        out += c;
        continue;
      }
      if (at_end()) return fail("unterminated string");
      const char e = t_[i_++];
      if (e == 'U' || e == 'u') {
        std::uint32_t unit = 0;
        int n = 0;
        while (n < 4 && !at_end() && hex_value(t_[i_]) >= 0) unit = unit * 16 + static_cast<std::uint32_t>(hex_value(t_[i_++])), ++n;
        // Takes one to four hex digits and stops at the first non-hex character, so "\U41x" gives
        // U+0041 and then 'x'.
        if (n == 0) return fail("\\U without hex digits");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          flush_high();
          high = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          if (high) {
            // Example: \UD83D\UDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            put_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
            high = 0;
          } else {
            put_utf8(out, 0xFFFD);
          }
        } else {
          flush_high();
          put_utf8(out, unit);
        }
        continue;
      }
      flush_high();
      if (e >= '0' && e <= '7') {
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        // Up to three octal digits: \101 gives 'A', and \377 gives U+00FF, written as two UTF-8
        // bytes.
        for (int n = 1; n < 3 && !at_end() && t_[i_] >= '0' && t_[i_] <= '7'; ++n) v = v * 8 + static_cast<std::uint32_t>(t_[i_++] - '0');
        put_utf8(out, v);
        continue;
      }
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out += e; break;  // \" \' \\ and any other character stand for themselves
      }
    }
    flush_high();
    return out;
  }

  // A pair is stored only after its ';' is read; duplicate keys are all kept in order. Braced
  // bodies end at '}' and fail at the end of text, while the brace-less body ends only there.
  Result<Value> dict_body(int depth, bool braced) {
    Dict d;
    while (true) {
      skip();
      if (unterminated_) return fail("unterminated comment");
      if (at_end()) {
        if (braced) return fail("unterminated dictionary");
        break;
      }
      if (braced && t_[i_] == '}') {
        ++i_;
        break;
      }
      auto key = string();
      if (!key) return Err{key.error()};
      skip();
      if (at_end() || t_[i_] != '=') return fail("expected '=' after a dictionary key");
      ++i_;
      auto v = value(depth);
      if (!v) return v;
      skip();
      if (at_end() || t_[i_] != ';') return fail("expected ';' after a dictionary value");
      ++i_;
      d.keys.push_back(std::move(key.value()));
      d.values.push_back(std::move(v.value()));
    }
    return Value{std::move(d)};
  }

  // Accepts "()" and a trailing comma as in "(a, b,)"; each element must be followed by ',' or
  // ')'.
  Result<Value> array_body(int depth) {
    Array a;
    while (true) {
      skip();
      if (unterminated_) return fail("unterminated comment");
      if (at_end()) return fail("unterminated array");
      if (t_[i_] == ')') {
        ++i_;
        break;
      }
      auto v = value(depth);
      if (!v) return v;
      a.push_back(std::move(v.value()));
      skip();
      if (!at_end() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (!at_end() && t_[i_] == ')') {
        ++i_;
        break;
      }
      return fail("expected ',' or ')' in an array");
    }
    // Built in place: GCC 12 warns falsely about moving a vector of values into the variant.
    Value out;
    out.v.emplace<Array>(std::move(a));
    return out;
  }

  // Only whitespace may separate hex digits here, and comments are not skipped: "<0f bd>" gives
  // 0x0F, 0xBD. pending holds the high nibble, or -1 between bytes.
  Result<Value> data_body() {
    Data d;
    int pending = -1;
    while (true) {
      if (at_end()) return fail("unterminated data");
      const char c = t_[i_++];
      if (c == '>') break;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
      const int h = hex_value(c);
      if (h < 0) return fail("bad character in data");
      if (pending < 0) {
        pending = h;
      } else {
        d.push_back(static_cast<std::uint8_t>(pending * 16 + h));
        pending = -1;
      }
    }
    if (pending >= 0) return fail("odd number of hex digits in data");
    return Value{std::move(d)};
  }

  std::string_view t_;
  std::size_t i_ = 0;
  bool unterminated_ = false;
};

// Escapes only '"' and '\\'; other bytes, newlines included, go out raw, and quoted() reads them
// back unchanged.
void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Writes no spaces or newlines; a dictionary with key a and array (x, y) becomes {"a"=("x","y");}.
void write_value(std::string& out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) {
    write_string(out, *s);
  } else if (const auto* d = std::get_if<Data>(&v.v)) {
    out += '<';
    for (auto b : *d) out += fmt::format("{:02x}", b);
    out += '>';
  } else if (const auto* a = std::get_if<Array>(&v.v)) {
    out += '(';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ',';
      write_value(out, (*a)[i]);
    }
    out += ')';
  } else {
    const auto& dict = std::get<Dict>(v.v);
    out += '{';
    for (std::size_t i = 0; i < dict.keys.size(); ++i) {
      write_string(out, dict.keys[i]);
      out += '=';
      write_value(out, dict.values[i]);
      out += ';';
    }
    out += '}';
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // The byte-order mark is dropped before the UTF-8 check, so a marked file parses like an
  // unmarked one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!valid_utf8(text)) return Err{"not UTF-8 text"};
  return Parser(text).top();
}

std::string write(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace qv::openstep
