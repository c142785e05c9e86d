#pragma once
// Reader for the ASCII (OpenStep) property-list form: { key = value; }, ( a, b ), <0fbd>,
// quoted and unquoted strings, // and /* */ comments. The system's property-list library reads
// only the XML and binary forms.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace qv::openstep {

struct Value;

// Keys in the order written; a later duplicate key wins in find().
struct Dict {
  std::vector<std::string> keys;
  std::vector<Value> values;
  const Value* find(std::string_view key) const;
  bool operator==(const Dict&) const;
};

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

struct Value {
  std::variant<std::string, Data, Array, Dict> v;
  bool operator==(const Value&) const = default;
};

// Nesting deeper than this is refused rather than followed.
inline constexpr int kMaxDepth = 256;

// The whole text must be one value (a brace-less "key = value;" list counts as a dictionary).
// Text must be UTF-8 (a leading byte-order mark is skipped). Errors name the line.
Result<Value> parse(std::string_view text);

// Writes a value back in the same form (every string quoted); parse(write(v)) == v.
std::string write(const Value& v);

}  // namespace qv::openstep
