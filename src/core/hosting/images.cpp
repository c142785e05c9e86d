/*
 * Turns the image list compiled into config::images_json into the gateway's SANDBOX_IMAGE setting.
 * sandbox_env passes that list to sandbox_env_from, which yields nothing when the user set a
 * non-blank SANDBOX_IMAGE, when the document lacks a string sandbox.ref, or when is_digest_pinned
 * refuses it. is_digest_pinned checks the digest after the last "@sha256:", then splits an
 * optional tag off and checks the rest with valid_name.
 */
#include "core/hosting/images.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "qv_config.h"

namespace qv::images {

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tags also allow upper case, unlike names: "v1.2_RC-3" passes, while "" and "v1+2" do not.
bool valid_tag(std::string_view tag) {
  return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
    return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-';
  });
}

bool name_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_lower_or_digit(c) || c == '.' || c == '_' || c == '-' || c == '/'; });
}

// Lower-case path components, optionally behind a registry host with a port ("host:5000/path").
// The port's ':' is the only one a name may hold, and only in its first component.
bool valid_name(std::string_view name) {
  if (name.empty() || !is_lower_or_digit(name.front())) return false;
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return name_chars(name);
  // Only a port colon gets here, because the caller splits a tag off first; "host:5000/team/app"
  // gives host "host", port "5000" and "/team/app" for name_chars.
  const auto slash = name.find('/', colon);
  if (slash == std::string_view::npos) return false;
  const auto port = name.substr(colon + 1, slash - colon - 1);
  const auto host = name.substr(0, colon);
  // A '/' before the colon puts it outside the first component, so "a/b:1/c" is refused.
  return host.find('/') == std::string_view::npos && name_chars(host) && !port.empty() && std::all_of(port.begin(), port.end(), is_digit) &&
         name_chars(name.substr(slash));
}

}  // namespace

bool is_digest_pinned(std::string_view ref) {
  constexpr std::string_view kDigest = "@sha256:";
  const auto at = ref.rfind(kDigest);
  if (at == std::string_view::npos) return false;
  const auto digest = ref.substr(at + kDigest.size());
  if (digest.size() != 64 ||
      !std::all_of(digest.begin(), digest.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }))
    return false;

  const auto head = ref.substr(0, at);
  const auto colon = head.rfind(':');
  // A ':' followed later by a '/' belongs to a registry host and port, not to a tag.
  if (colon != std::string_view::npos && head.substr(colon + 1).find('/') == std::string_view::npos)
    return valid_tag(head.substr(colon + 1)) && valid_name(head.substr(0, colon));
  return valid_name(head);
}

EnvPairs sandbox_env_from(std::string_view document, const EnvLookup& env) {
  if (auto user = env("SANDBOX_IMAGE"); user && !trim(*user).empty()) return {};
  // Without exceptions, malformed text parses to a discarded value, which is not an object, so the
  // result is empty.
  const auto doc = nlohmann::json::parse(document, nullptr, false);
  if (!doc.is_object()) return {};
  const auto sandbox = doc.find("sandbox");
  if (sandbox == doc.end() || !sandbox->is_object()) return {};
  const auto ref = sandbox->find("ref");
  if (ref == sandbox->end() || !ref->is_string()) return {};
  const auto& text = ref->get_ref<const std::string&>();
  if (!is_digest_pinned(text)) return {};
  return {{"SANDBOX_IMAGE", text}};
}

EnvPairs sandbox_env(const EnvLookup& env) { return sandbox_env_from(config::images_json, env); }

}  // namespace qv::images
