// The page bridge. The native handler never learns which page sent a message, and the view's
// current address is no proof either (a page being navigated away from keeps running until the
// next document commits). So the handler lives in an isolated script world whose listener is
// injected only into top-level pages of the asset origin; every other page or frame has the same
// page-side API, but nobody answers it there and each call is refused at once.
#include <string>

#include "platform/gtk/gtk.owned.h"
#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {
namespace {

constexpr const char* kWorld = "qv-bridge";
constexpr const char* kHandler = "qv";

// Main world, every frame of every page: window.__QV_IPC__.invoke(name) -> Promise.
// A request event that nobody cancelled had no bridge listener: refuse it synchronously.
constexpr const char* kPageApi = R"qvjs((function () {
  'use strict';
  if (window.__QV_IPC__) return;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent, parse = JSON.parse, stringify = JSON.stringify;
  var pending = new Map();
  var next = 1;
  listen.call(window, 'qv-ipc-response', function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = parse(e.detail); } catch (_) { return; }
    var p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (!m.ok) { p.reject(new Error(String(m.error))); return; }
    try { p.resolve(parse(m.value)); } catch (err) { p.reject(err); }
  }, true);
  function invoke(name) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      var ev = new Custom('qv-ipc-request', { detail: stringify({ id: id, name: String(name) }), cancelable: true });
      if (dispatch.call(window, ev)) {
        pending.delete(id);
        reject(new Error('shell commands are not available to this page'));
      }
    });
  }
  Object.defineProperty(window, '__QV_IPC__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();)qvjs";

// Isolated world, top-level asset pages only (also checked here, in case the allow-list matching
// ever widens): answers the page's requests through the native handler.
constexpr const char* kWorldListener = R"qvjs((function () {
  'use strict';
  if (window.top !== window || location.protocol !== '@SCHEME@:' || location.host !== '@HOST@') return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  if (!h) return;
  window.addEventListener('qv-ipc-request', function (e) {
    if (typeof e.detail !== 'string') return;
    var req;
    try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (!req || typeof req.name !== 'string') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    function answer(m) {
      m.id = req.id;
      window.dispatchEvent(new CustomEvent('qv-ipc-response', { detail: JSON.stringify(m) }));
    }
    h.postMessage(req.name).then(
      function (v) { answer({ ok: true, value: String(v) }); },
      function (err) { answer({ ok: false, error: String(err && err.message || err) }); });
  }, true);
})();)qvjs";

struct Bridge {
  std::vector<std::string> grant;
  CommandFn command;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "bad request");
    return TRUE;
  }
  GOwned<char, g_free> raw(jsc_value_to_string(value));
  const std::string name = raw ? raw.get() : "";
  if (!command_granted(bridge->grant, name)) {
    webkit_script_message_reply_return_error_message(reply, ("command not allowed: " + name).c_str());
    return TRUE;
  }
  const auto answer = bridge->command(name);
  if (!answer) {
    webkit_script_message_reply_return_error_message(reply, ("unknown command: " + name).c_str());
  } else if (!answer->ok) {
    webkit_script_message_reply_return_error_message(reply, answer->json.c_str());
  } else {
    JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), answer->json.c_str());
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
  }
  return TRUE;
}

}  // namespace

bool command_granted(const std::vector<std::string>& grant, std::string_view name) {
  std::string permission = "allow-";
  for (char c : name) permission += c == '_' ? '-' : c;
  for (const auto& allowed : grant) {
    if (allowed == permission) return true;
  }
  return false;
}

void install_bridge(WebKitUserContentManager* ucm, const AssetOrigin& origin, std::vector<std::string> grant,
                    CommandFn command) {
  WebKitUserScript* api = webkit_user_script_new(kPageApi, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, api);
  webkit_user_script_unref(api);

  const std::string pattern = origin.scheme + "://" + origin.host + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  std::string source = kWorldListener;
  for (auto [key, value] : {std::pair{std::string_view("@SCHEME@"), std::string_view(origin.scheme)},
                            std::pair{std::string_view("@HOST@"), std::string_view(origin.host)}}) {
    source.replace(source.find(key), key.size(), value);
  }
  WebKitUserScript* listener =
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, listener);
  webkit_user_script_unref(listener);

  // Lives as long as the content manager, which lives as long as the window (the whole process).
  auto* bridge = new Bridge{std::move(grant), std::move(command)};
  g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                        G_CALLBACK(on_message), bridge,
                        [](gpointer d, GClosure*) { delete static_cast<Bridge*>(d); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, kWorld);
}

}  // namespace qv::platform::gtk
