// The embedded-asset origin: the splash files, packed compressed in a GResource, served
// decompressed from qvapp://localhost/ with their content type, the page policy and nosniff.
#include <libsoup/soup.h>

#include <string>

#include "platform/gtk/gtk.owned.h"
#include "platform/gtk/gtk.shell.h"

extern "C" GResource* qv_assets_get_resource(void);

namespace qv::platform::gtk {
namespace {

constexpr const char* kResourcePrefix = "/qv/assets";

std::optional<std::string_view> content_type_of(const AssetOrigin& origin, std::string_view path) {
  for (const auto& [p, type] : origin.files) {
    if (p == path) return type;
  }
  return std::nullopt;
}

void fail(WebKitURISchemeRequest* req, const char* why) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

void serve(WebKitURISchemeRequest* req, gpointer data) {
  const auto& origin = *static_cast<const AssetOrigin*>(data);
  // Only the one host is ours; anything else under the scheme does not exist.
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  GOwned<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  const bool our_host = parsed && g_strcmp0(g_uri_get_host(parsed.get()), origin.host.c_str()) == 0;
  if (!our_host) return fail(req, "not found");

  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  const auto type = content_type_of(origin, path);
  if (!type) return fail(req, "not found");

  GBytes* bytes = g_resource_lookup_data(qv_assets_get_resource(), (kResourcePrefix + path).c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return fail(req, "not found");

  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  // Once headers are set the separate content-type call is ignored, so the type goes in here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string type_text(*type);
  soup_message_headers_replace(headers, "Content-Type", type_text.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy", origin.content_security_policy.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

}  // namespace

std::string asset_url(const AssetOrigin& origin, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return origin.scheme + "://" + origin.host + "/" + std::string(path);
}

void register_assets(WebKitWebContext* ctx, const AssetOrigin& origin) {
  const std::string& scheme = origin.scheme;
  // The handler keeps its own copy for as long as the context serves the scheme.
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve, new AssetOrigin(origin),
                                         [](gpointer d) { delete static_cast<AssetOrigin*>(d); });
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  // Secure: the pages get a secure context. CORS-enabled: the page's own fetches within the scheme
  // work. Local: remote pages (the console included) can neither frame nor link to it.
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(sm, scheme.c_str());
}

}  // namespace qv::platform::gtk
