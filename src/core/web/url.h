#pragma once
// The subset of the WHATWG URL Standard that the navigation rule reads. Text in, value out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::policy {

// The parts of a WHATWG URL parse that the navigation rule reads.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;  // lower-cased for special schemes
  std::optional<std::uint16_t> port;  // explicit, non-default port only
  std::string rest;                   // path, query and fragment as written
};
std::optional<UrlParts> parse_url(std::string_view text);

}  // namespace qv::policy
