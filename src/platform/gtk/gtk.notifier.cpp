// System notifications over org.freedesktop.Notifications. The server's answer to a question about
// itself is the permission: posts made before it are queued and delivered in order when it
// answers, or dropped when it answers with an error. The server's bus name is watched: a session
// whose server starts after the shell (or restarts) keeps queueing until one is there, and every
// new server is asked again. Each of our identifiers remembers the server's id of its
// notification, so a new notice of a kind replaces the one shown.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gtk/gtk.desktop.h"
#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {

using Code = ServiceEvent::Code;

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
constexpr std::uint8_t kUrgencyLow = 0, kUrgencyNormal = 1;

}  // namespace

// The permission: waiting until a server is there and answers (posts are queued), then allowed or
// refused until the server goes.
enum class Auth { Waiting, Allowed, Refused };

struct Notifier::State {
  struct Shown {
    std::uint32_t server_id = 0;  // 0: none shown (or not known yet)
    int in_flight = 0;            // Notify calls without an answer yet (at most one)
    bool close_wanted = false;    // cleared while its Notify was in flight
    // The newest notice posted while one was in flight: sent with the id the answer brings, so it
    // replaces that notification instead of standing beside it with no way to close it.
    std::optional<notify::Notice> next;
  };

  NotifierSetup setup;
  Identity id;
  guint server_watch = 0;
  bool server_looked = false;  // main context only: the name watch has answered once
  GDBusConnection* bus = nullptr;
  guint sub_action = 0, sub_closed = 0, sub_token = 0;

  std::mutex mu;  // guards everything below
  Auth auth = Auth::Waiting;
  // At most one notice per identifier, in posting order of the newest: a server would show only
  // the newest of a kind anyway, and a session without a server must not grow it without end.
  std::vector<notify::Notice> queue;
  std::uint64_t server_epoch = 0;  // one per appearance or departure; older answers are ignored
  bool server_present = false;
  bool markup = false;  // the server reads bodies as markup
  std::map<std::string, Shown> shown;
  // The desktop's activation token of a notification, sent just before its click (by server id).
  std::map<std::uint32_t, std::string> tokens;

  ~State() {
    if (bus) g_object_unref(bus);
  }
  void report(Code code, std::vector<std::string> values = {}) const {
    if (setup.report) setup.report(ServiceEvent{code, std::move(values)});
  }
};

namespace {

using State = Notifier::State;
using StateRef = std::shared_ptr<State>;

struct Call {
  StateRef st;
  std::string id;
};

void deliver(const StateRef& st, const notify::Notice& n);

void close_server_id(const StateRef& st, std::uint32_t server_id) {
  g_dbus_connection_call(st->bus, kName, kPath, kIface, "CloseNotification", g_variant_new("(u)", server_id), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void on_notify_reply(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  std::uint32_t server_id = 0;
  if (ret) {
    g_variant_get(ret, "(u)", &server_id);
    g_variant_unref(ret);
  }
  std::uint32_t close_now = 0;
  std::optional<notify::Notice> next;
  {
    auto& st = *call->st;
    std::lock_guard g(st.mu);
    auto& s = st.shown[call->id];
    s.in_flight--;
    if (ret) s.server_id = server_id;
    if (s.next) {
      next = std::exchange(s.next, std::nullopt);
      // The server went meanwhile: the notice waits for the next one like any other post.
      if (st.auth != Auth::Allowed) {
        std::erase_if(st.queue, [&](const notify::Notice& q) { return q.id == next->id; });
        st.queue.push_back(std::move(*next));
        next.reset();
      }
    } else if (s.close_wanted && s.in_flight == 0) {
      close_now = s.server_id;
      s.server_id = 0;
      s.close_wanted = false;
    }
  }
  if (close_now) close_server_id(call->st, close_now);
  if (ret) {
    call->st->report(Code::NotifierAccepted, {call->id});
  } else {
    call->st->report(Code::NotifierRejected, with_error({call->id}, err));
    g_clear_error(&err);
  }
  if (next) deliver(call->st, *next);
}

void deliver(const StateRef& st, const notify::Notice& n) {
  std::uint32_t replaces = 0;
  bool markup = false;
  {
    std::lock_guard g(st->mu);
    auto& s = st->shown[n.id];
    if (s.in_flight > 0) {
      s.next = n;
      s.close_wanted = false;
      return;
    }
    replaces = s.server_id;
    s.in_flight++;
    s.close_wanted = false;
    markup = st->markup;
  }
  // Names in the body come from the gateway: a server that reads markup gets them escaped.
  std::string body = n.body;
  if (markup) {
    gchar* esc = g_markup_escape_text(n.body.c_str(), -1);
    body = esc;
    g_free(esc);
  }
  // In front, the closest freedesktop form of "listed without a banner" is low urgency.
  const bool front = st->setup.window_front && st->setup.window_front->load();

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", st->setup.open_label.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(st->id.app_id.c_str()));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(front ? kUrgencyLow : kUrgencyNormal));
  GVariant* params = g_variant_new("(susssasa{sv}i)", st->id.product.c_str(), replaces, st->id.app_id.c_str(),
                                   n.title.c_str(), body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(st->bus, kName, kPath, kIface, "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_reply, new Call{st, n.id});
}

// The server answered (or could not be reached): allowed or refused, until it goes. A server that
// went before it answered is no answer: the name watch tells when the next one is there.
void settle(const StateRef& st, const GError* err, std::uint64_t epoch) {
  if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return;
  std::vector<notify::Notice> queued;
  {
    std::lock_guard g(st->mu);
    if (st->auth != Auth::Waiting || st->server_epoch != epoch) return;
    queued.swap(st->queue);
    st->auth = err ? Auth::Refused : Auth::Allowed;
  }
  if (err) st->report(Code::NotifierAuthError, with_error({}, err));
  st->report(err ? Code::NotifierNotAuthorized : Code::NotifierAuthorized);
  if (!err) {
    for (const auto& n : queued) deliver(st, n);
  } else if (!queued.empty()) {
    st->report(Code::NotifierDropped, {std::to_string(queued.size())});
  }
}

struct Info {
  StateRef st;
  std::uint64_t epoch = 0;
  std::string name, vendor, version, spec_version;
};

void on_capabilities(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Info> info(static_cast<Info*>(data));
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  if (!ret) {
    settle(info->st, err, info->epoch);
    g_clear_error(&err);
    return;
  }
  std::string caps;
  bool markup = false;
  GVariantIter* it = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(ret, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &cap)) {
    if (!caps.empty()) caps += ',';
    caps += cap;
    if (std::string_view(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(ret);
  {
    std::lock_guard g(info->st->mu);
    info->st->markup = markup;
  }
  settle(info->st, nullptr, info->epoch);
  info->st->report(Code::NotifierServer, {info->name, info->version, info->vendor, info->spec_version, caps});
}

void on_server_information(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Info> info(static_cast<Info*>(data));
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  if (!ret) {
    settle(info->st, err, info->epoch);
    g_clear_error(&err);
    return;
  }
  const gchar *name = nullptr, *vendor = nullptr, *version = nullptr, *spec_version = nullptr;
  g_variant_get(ret, "(&s&s&s&s)", &name, &vendor, &version, &spec_version);
  info->name = name;
  info->vendor = vendor;
  info->version = version;
  info->spec_version = spec_version;
  g_variant_unref(ret);
  auto* next = info.release();
  g_dbus_connection_call(next->st->bus, kName, kPath, kIface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_capabilities, next);
}

// The weak reference keeps a notifier that is gone from being kept alive by its own subscriptions.
using WeakState = std::weak_ptr<State>;

void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  if (!st || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  std::uint32_t server_id = 0;
  const gchar* key = nullptr;
  g_variant_get(params, "(u&s)", &server_id, &key);
  std::string ours;
  {
    std::lock_guard g(st->mu);
    for (const auto& [id, s] : st->shown) {
      if (s.server_id != 0 && s.server_id == server_id) ours = id;
    }
  }
  std::string token;
  {
    std::lock_guard g(st->mu);
    if (auto it = st->tokens.find(server_id); it != st->tokens.end()) {
      token = std::move(it->second);
      st->tokens.erase(it);
    }
  }
  if (ours.empty()) return;  // another program's notification
  st->report(Code::NotifierClicked, {ours});
  // Without the token a Wayland compositor refuses to bring the window forward.
  hold_activation_token(token);
  if (st->setup.click) st->setup.click();
  hold_activation_token({});
}

void on_activation_token(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  if (!st || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  std::uint32_t server_id = 0;
  const gchar* token = nullptr;
  g_variant_get(params, "(u&s)", &server_id, &token);
  std::lock_guard g(st->mu);
  st->tokens[server_id] = token;
}

void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  if (!st || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
  std::uint32_t server_id = 0, reason = 0;
  g_variant_get(params, "(uu)", &server_id, &reason);
  std::lock_guard g(st->mu);
  for (auto& [id, s] : st->shown) {
    if (s.server_id == server_id) s.server_id = 0;
  }
  st->tokens.erase(server_id);
}

void drop_weak(gpointer data) { delete static_cast<WeakState*>(data); }

void ask_server(const StateRef& st, std::uint64_t epoch) {
  g_dbus_connection_call(st->bus, kName, kPath, kIface, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_server_information, new Info{st, epoch, {}, {}, {}, {}});
}

void on_server_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  if (!st) return;
  std::uint64_t epoch = 0;
  {
    std::lock_guard g(st->mu);
    epoch = ++st->server_epoch;
    st->server_present = true;
    st->auth = Auth::Waiting;
  }
  if (st->server_looked) st->report(Code::NotifierServerAppeared, {owner});
  st->server_looked = true;
  ask_server(st, epoch);
}

// Until a server is back, posts wait in the queue. The ids of shown notices (and the activation
// tokens kept for them) belonged to the server that went.
void on_server_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  if (!st) return;
  bool was_present = false;
  {
    std::lock_guard g(st->mu);
    ++st->server_epoch;
    was_present = st->server_present;
    st->server_present = false;
    st->auth = Auth::Waiting;
    for (auto& [id, s] : st->shown) {
      s.server_id = 0;
      s.close_wanted = false;
    }
    st->tokens.clear();
  }
  if (!st->server_looked) {
    st->report(Code::NotifierNoServer);
  } else if (was_present) {
    st->report(Code::NotifierServerGone);
  }
  st->server_looked = true;
}

}  // namespace

std::unique_ptr<Notifier> Notifier::create(NotifierSetup setup, Identity id) {
  auto st = std::make_shared<State>();
  st->setup = std::move(setup);
  st->id = std::move(id);
  GError* err = nullptr;
  st->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!st->bus) {
    settle(st, err, st->server_epoch);
    g_clear_error(&err);
    return std::unique_ptr<Notifier>(new Notifier(st));
  }
  st->sub_action = g_dbus_connection_signal_subscribe(st->bus, kName, kIface, "ActionInvoked", kPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_action, new WeakState(st), drop_weak);
  st->sub_closed = g_dbus_connection_signal_subscribe(st->bus, kName, kIface, "NotificationClosed", kPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_closed, new WeakState(st), drop_weak);
  st->sub_token = g_dbus_connection_signal_subscribe(st->bus, kName, kIface, "ActivationToken", kPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_activation_token,
                                                     new WeakState(st), drop_weak);
  // Started on demand where the desktop has it installed as a bus service.
  st->server_watch = g_bus_watch_name_on_connection(st->bus, kName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                                    on_server_appeared, on_server_vanished, new WeakState(st),
                                                    drop_weak);
  return std::unique_ptr<Notifier>(new Notifier(st));
}

Notifier::~Notifier() {
  if (st_->server_watch) g_bus_unwatch_name(st_->server_watch);
  if (st_->bus) {
    g_dbus_connection_signal_unsubscribe(st_->bus, st_->sub_action);
    g_dbus_connection_signal_unsubscribe(st_->bus, st_->sub_closed);
    g_dbus_connection_signal_unsubscribe(st_->bus, st_->sub_token);
  }
}

Result<notify::Delivery> Notifier::post(const notify::Notice& notice) {
  {
    std::lock_guard g(st_->mu);
    if (st_->auth == Auth::Refused) return Err{st_->setup.refused};
    if (st_->auth == Auth::Waiting) {
      std::erase_if(st_->queue, [&](const notify::Notice& q) { return q.id == notice.id; });
      st_->queue.push_back(notice);
      st_->report(Code::NotifierQueued, {notice.id});
      // A server installed as a bus service may have ended while idle: asking for it starts it
      // again (the watch then sees it appear); where none is installed the bus says so, unheard.
      if (!st_->server_present) {
        g_dbus_connection_call(st_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "StartServiceByName", g_variant_new("(su)", kName, 0u), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      }
      return notify::Delivery::Queued;
    }
  }
  deliver(st_, notice);
  return notify::Delivery::Sent;
}

void Notifier::clear(const std::string& id) {
  std::uint32_t server_id = 0;
  {
    std::lock_guard g(st_->mu);
    auto it = st_->shown.find(id);
    if (it == st_->shown.end()) return;
    if (it->second.in_flight > 0) {
      it->second.close_wanted = true;  // closed when the server tells us its id
      it->second.next.reset();
      return;
    }
    server_id = it->second.server_id;
    it->second.server_id = 0;
  }
  if (server_id) close_server_id(st_, server_id);
}

}  // namespace qv::platform::gtk
