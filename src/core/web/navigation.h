#pragma once
// Which addresses the window may show. Text in, value out.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::policy {

// The embedded-asset scheme the veto allows on host "localhost".
inline constexpr std::string_view kAssetScheme = "qvapp";

bool is_allowed_navigation(std::string_view url, std::optional<std::uint16_t> console_port);

}  // namespace qv::policy
