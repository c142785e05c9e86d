/*
 * Feeds addresses with a console port to is_allowed_navigation and checks that every allowed one
 * parsed without credentials and is the loopback console on that port, the asset host or
 * about:blank, and that a parsed address written back parses to the same host and port.
 */
#include <string>

#include "core/web/url.h"
#include "core/web/navigation.h"
#include "fuzz_util.h"

using namespace qv::policy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First two bytes: the console port (0 = none known); the rest: the address.
  const std::uint16_t p = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  // The port bytes 0x1F 0x90 give 8080; zero means no console port is known.
  const std::optional<std::uint16_t> port = p ? std::optional<std::uint16_t>(p) : std::nullopt;
  const auto url = qvfuzz::text(data + 2, size - 2);

  const auto parts = parse_url(url);
  const bool allowed = is_allowed_navigation(url, port);
  if (allowed) {
    qvfuzz::check(parts.has_value(), "allowed implies parsed");
    qvfuzz::check(parts->username.empty() && !parts->password, "no credentials");
    // An allowed http address must name the known port, so when no port is known none may pass.
    if (parts->scheme == "http")
      qvfuzz::check(parts->host == "127.0.0.1" && port && parts->port == port, "loopback console only");
    else if (parts->scheme == "qvapp")
      qvfuzz::check(parts->host == "localhost", "asset host");
    else
      qvfuzz::check(url == "about:blank", "about:blank only");
  }
  // Serializing what was parsed and parsing it again gives the same host and port.
  if (parts && parts->host && parts->scheme != "file" && parts->username.empty() && !parts->password) {
    std::string again = parts->scheme + "://" + *parts->host;
    if (parts->port) again += ":" + std::to_string(*parts->port);
    again += parts->rest;
    const auto reparsed = parse_url(again);
    qvfuzz::check(reparsed.has_value(), "serialization parses");
    qvfuzz::check(reparsed->host == parts->host && reparsed->port == parts->port, "stable host and port");
  }
  return 0;
}
