#include "core/web/navigation.h"

#include "core/web/url.h"

namespace qv::policy {

bool is_allowed_navigation(std::string_view url, std::optional<std::uint16_t> console_port) {
  const auto u = parse_url(url);
  if (!u) return false;
  if (!u->username.empty() || u->password) return false;
  if (u->scheme == "http")
    return u->host == "127.0.0.1" && console_port && u->port && *u->port == *console_port;
  if (u->scheme == kAssetScheme) {
    // The asset scheme is not special, so its host is opaque and keeps its case: only the exact
    // "localhost" we serve from counts, and a port would make it another origin.
    return u->host == "localhost" && !u->port;
  }
  if (u->scheme == "about") return url == "about:blank";
  return false;
}

}  // namespace qv::policy
