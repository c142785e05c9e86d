#pragma once
// Pure text decisions: text in, value out. No I/O, no clock, no environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::policy {

// ---- launch plan ----

// Raw OS-path bytes to text; byte sequences that are not valid UTF-8 become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The largest length <= max at which `text` can be cut without splitting a UTF-8 sequence.
std::size_t utf8_cut(std::string_view text, std::size_t max);

// The 14 arguments given to node (script, data directory and stage directory as raw path bytes).
std::vector<std::string> gateway_args(std::string_view script, std::string_view data_dir,
                                      std::string_view stage_dir);

// The child's search path: PATH pieces, defaults when empty, then the Docker locations appended.
std::string path_with_docker(std::string_view path, std::string_view home);

// ---- gateway answers ----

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

std::optional<bool> parse_isolated(std::string_view text);

struct Activity {
  std::uint64_t busy = 0;
  std::uint64_t approvals = 0;
  bool operator==(const Activity&) const = default;
};

std::optional<Activity> parse_activity(std::string_view text);

// ---- console address ----

// A token that can travel as-is in the console address and in an Authorization header: 1 to
// kMaxTokenBytes bytes of printable ASCII without spaces.
inline constexpr std::size_t kMaxTokenBytes = 512;
bool usable_token(std::string_view token);

// "http://127.0.0.1:{port}/#token={token}", or without the fragment when the lock is on;
// nothing without a port or a token.
std::optional<std::string> console_target_url(std::optional<std::uint16_t> port,
                                              const std::optional<std::string>& token, bool lock_on);

// ---- splash fragment ----

// application/x-www-form-urlencoded byte serializer (WHATWG URL Standard).
std::string form_urlencode(std::string_view text);

// The longest status message the splash page is given, in bytes (before encoding).
inline constexpr std::size_t kMaxSplashMessageBytes = 32 * 1024;

// `msg` when it fits in kMaxSplashMessageBytes; otherwise its start and its end (where the last
// output lines are) around a note saying how much was left out, within the same limit.
std::string capped_message(std::string_view msg);

// "kind={kind}&msg={encoded msg}", the message capped first.
std::string splash_fragment(std::string_view kind, std::string_view msg);

// The recorded splash address with its fragment replaced by `fragment` (leading '#' dropped).
std::string with_fragment(std::string_view url, std::string_view fragment);

// ---- navigation ----

// The embedded-asset scheme the veto allows on host "localhost".
inline constexpr std::string_view kAssetScheme = "qvapp";

bool is_allowed_navigation(std::string_view url, std::optional<std::uint16_t> console_port);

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
