#pragma once
// What the gateway's answers and files say, and the token rule, as text. No I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::policy {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  bool operator==(const HttpResponse&) const = default;
};

std::optional<HttpResponse> split_http_response(std::string_view raw);

struct ConsoleLocation {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  bool operator==(const ConsoleLocation&) const = default;
};

std::optional<ConsoleLocation> parse_console_json(std::string_view text);

bool lock_enabled_in(std::string_view text);

// ---- console address ----

// A token that can travel as-is in the console address and in an Authorization header: 1 to
// kMaxTokenBytes bytes of printable ASCII without spaces.
inline constexpr std::size_t kMaxTokenBytes = 512;
bool usable_token(std::string_view token);

// "http://127.0.0.1:{port}/#token={token}", or without the fragment when the lock is on;
// nothing without a port or a token.
std::optional<std::string> console_target_url(std::optional<std::uint16_t> port,
                                              const std::optional<std::string>& token, bool lock_on);

}  // namespace qv::policy
