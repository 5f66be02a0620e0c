/*
 * Sends desktop notifications over the session bus and routes the service's answers and signals
 * back to the callbacks of each note. A note is stored in `entries_` under the program's id, waits
 * in `waiting_` until the service's capabilities are known, then goes out; the reply brings the
 * service's own id, by which later signals find the entry. Replies and signals reach the object
 * through weak pointers, so it must be owned by a `shared_ptr` or they are all dropped. Failures
 * and signals take the entry out of the map before running its callbacks, which may call `show` or
 * `close` again.
 */
#include "platform/gtk/notifications_gtk.h"

#include <unistd.h>

#include <utility>

namespace cinevo::platform::gtk {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";

}  // namespace

DesktopNotifications::DesktopNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

// Calls still unanswered are not cancelled: their replies find the weak pointer expired and do
// nothing.
DesktopNotifications::~DesktopNotifications() {
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

Status DesktopNotifications::connect() {
  // A failed attempt leaves `bus_` empty, so the next `show` tries to connect again.
  if (bus_) return {};
  GOwned<GError> error;
  // The session bus itself answers at once; it is the service behind it that may not.
  bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
  if (!bus_) return base::fail(error_text(error.get()));
  // No sender filter: a well-known sender name matches only once its owner is known, and
  // the ids of our own notifications are what tell the signals apart.
  std::weak_ptr<DesktopNotifications> weak = weak_from_this();
  using Weak = std::weak_ptr<DesktopNotifications>;
  // The null member lets both signals through one subscription, and `on_signal` sorts them by
  // name. The weak pointer is boxed because GLib carries only a raw pointer; it is freed with the
  // subscription.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, service_interface, nullptr, service_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
         GVariant* params, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) self->on_signal(name, params);
      },
      box<Weak>(weak), unbox_free<Weak>);
  return {};
}

void DesktopNotifications::show(App::NotificationId id, App::Notification note,
                                std::function<void(const Status&)> sent) {
  // Stored before anything can go wrong, because `fail` finds the callbacks to run through the
  // entry.
  entries_[id] = Entry{std::move(note), std::move(sent), 0};
  if (auto st = connect(); !st) return fail(id, st.error());
  // Queued notes count as well as unanswered calls: with sixteen waiting for the capabilities, the
  // seventeenth fails here at once.
  if (in_flight_ + waiting_.size() >= pending_limit)
    return fail(id, "the notification service is not answering");
  if (caps_ == Caps::known) return send(id);
  waiting_.push_back(id);
  if (caps_ == Caps::unknown) ask_capabilities();
}

void DesktopNotifications::ask_capabilities() {
  // Marks the question as open, so notes shown meanwhile only join `waiting_` instead of asking
  // again. Needs `bus_`, which `show` has connected by then.
  caps_ = Caps::asking;
  std::weak_ptr<DesktopNotifications> weak = weak_from_this();
  auto ready = when_ready([weak](GObject* source, GAsyncResult* result) {
    GOwned<GError> error;
    auto reply =
        adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
    auto self = weak.lock();
    if (!self) return;
    // Emptied before any callback runs: a failure callback may call `show`, which appends to
    // `waiting_` and would upset a loop over it.
    auto waiting = std::exchange(self->waiting_, {});
    if (!reply) {
      // Asked again with the next notification: a service may come later.
      self->caps_ = Caps::unknown;
      const std::string why = error_text(error.get());
      for (auto id : waiting) self->fail(id, why);
      return;
    }
    self->caps_ = Caps::known;
    GVariantIter* caps = nullptr;
    // "(as)" allocates the iterator, freed below, while "&s" only borrows each string from the
    // reply, so the names need no freeing.
    g_variant_get(reply.get(), "(as)", &caps);
    const gchar* cap = nullptr;
    while (g_variant_iter_next(caps, "&s", &cap))
      if (g_strcmp0(cap, "body-markup") == 0) self->body_markup_ = true;
    g_variant_iter_free(caps);
    for (auto id : waiting) self->send(id);
  });
  g_dbus_connection_call(bus_.get(), service_name, service_path, service_interface,
                         "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                         capabilities_timeout_ms, nullptr, ready.callback, ready.data);
}

void DesktopNotifications::send(App::NotificationId id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // closed while it waited
  const auto& note = it->second.note;
  // Services that read markup in bodies would take a name like "<b>" as a tag.
  std::string body = note.body;
  // For example "<b>" goes out as "&lt;b&gt;" and is displayed as typed.
  if (body_markup_) body = adopt(g_markup_escape_text(body.c_str(), -1)).get();
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions go as pairs of key and label. The key "default" is the one `on_signal` accepts as a
  // click; without `on_activate` the list stays empty.
  if (note.on_activate) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s",
                          note.action_label.empty() ? "Show" : note.action_label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "sender-pid",
                        g_variant_new_int64(static_cast<gint64>(::getpid())));
  // Counts calls, not entries: closing a note early leaves the count alone, and only the reply,
  // good or bad, lowers it.
  ++in_flight_;
  std::weak_ptr<DesktopNotifications> weak = weak_from_this();
  auto ready = when_ready([weak, id](GObject* source, GAsyncResult* result) {
    GOwned<GError> error;
    auto reply =
        adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
    auto self = weak.lock();
    if (!self) return;
    --self->in_flight_;
    // Looked up afresh, since the entry may have been closed while the call was under way.
    auto it = self->entries_.find(id);
    if (!reply) {
      if (it != self->entries_.end()) self->fail(id, error_text(error.get()));
      return;
    }
    guint32 server_id = 0;
    g_variant_get(reply.get(), "(u)", &server_id);
    if (it == self->entries_.end()) {
      // Closed by the program before the service answered: it goes now.
      g_dbus_connection_call(self->bus_.get(), service_name, service_path, service_interface,
                             "CloseNotification", g_variant_new("(u)", server_id), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr, nullptr);
      return;
    }
    // Set before `sent` runs, so a `close` from inside that callback can already reach the
    // service. `sent` is moved out first, which keeps it to one call and lets it outlive an erased
    // entry.
    it->second.server_id = server_id;
    if (auto sent = std::exchange(it->second.sent, {})) sent(Status{});
  });
  // Building the parameters copies the strings and uses up both builders, so nothing local has to
  // last until the reply. The 0 asks for a new notification rather than replacing one, and -1
  // leaves the display time to the service.
  g_dbus_connection_call(bus_.get(), service_name, service_path, service_interface, "Notify",
                         g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, note.icon.c_str(),
                                       note.title.c_str(), body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                         ready.callback, ready.data);
}

// Ends a note that could not be shown. The entry is moved out and erased first, so callbacks can
// reuse the id; `sent` hears before `on_failed`, both with the same text. An id already closed is
// ignored.
void DesktopNotifications::fail(App::NotificationId id, const std::string& why) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  const std::string text = "notify: " + why;
  if (entry.sent) entry.sent(base::fail(text));
  if (entry.note.on_failed) entry.note.on_failed(text);
}

// Runs none of the note's callbacks: with the entry gone, the service's later closed signal
// matches nothing. If the service has not answered yet, `server_id` is 0 and the reply handler in
// `send` withdraws the notification instead.
void DesktopNotifications::close(App::NotificationId id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const std::uint32_t server_id = it->second.server_id;
  entries_.erase(it);
  std::erase(waiting_, id);
  if (server_id && bus_)
    g_dbus_connection_call(bus_.get(), service_name, service_path, service_interface,
                           "CloseNotification", g_variant_new("(u)", server_id), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr, nullptr);
}

void DesktopNotifications::on_signal(const char* name, GVariant* params) {
  const bool invoked = g_strcmp0(name, "ActionInvoked") == 0;
  const bool closed = g_strcmp0(name, "NotificationClosed") == 0;
  // Types are checked before unpacking, as `g_variant_get` requires the value to match its format
  // string.
  if (invoked && !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  if (closed && !g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
  if (!invoked && !closed) return;
  guint32 server_id = 0;
  const gchar* key = nullptr;
  if (invoked)
    g_variant_get(params, "(u&s)", &server_id, &key);
  else
    g_variant_get(params, "(uu)", &server_id, nullptr);
  // Entries still waiting for an answer hold 0, so a signal carrying 0 would otherwise match one
  // of them.
  if (server_id == 0) return;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.server_id != server_id) continue;
    // Another action's key leaves the entry in place, still open to a later click or close.
    if (invoked && g_strcmp0(key, "default") != 0) return;
    // Either ends the note: the service closes a clicked notification itself.
    Entry entry = std::move(it->second);
    // After a click, the closed signal for the same notification finds no entry, so `on_closed`
    // does not follow `on_activate`.
    entries_.erase(it);
    if (invoked && entry.note.on_activate) entry.note.on_activate();
    if (closed && entry.note.on_closed) entry.note.on_closed();
    return;
  }
}

}  // namespace cinevo::platform::gtk
