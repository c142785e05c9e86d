#pragma once
// Reading fields of the gateway's JSON answers without exceptions.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::json_read {

// Parses without exceptions; a failure is a discarded value.
inline nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

// Only integers written without sign or fraction count (nlohmann stores those as unsigned).
inline std::optional<std::uint64_t> unsigned_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace qv::json_read
