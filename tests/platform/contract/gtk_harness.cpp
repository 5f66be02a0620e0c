// The contract run against the GTK backend: the real toolkit and web engine under Xvfb with
// openbox and a private D-Bus session (run_gtk.sh). What the window system shows is read from
// the X server over a connection of the harness's own (the window manager's _NET_WM_STATE,
// WM_STATE and _NET_ACTIVE_WINDOW), the tray as a tray host reads it over D-Bus, pages and
// downloads come from a loopback HTTP server, notifications go to a stand-in service.
#include <gio/gio.h>
#include <httplib.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/completion.h"
#include "tests/platform/contract/harness.h"

namespace cinevo::platform::contract {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- the window system, read over a connection of our own ------------------------------------

class XServer {
 public:
  // With null arguments the display comes from DISPLAY. xcb_connect returns an object even when
  // connecting fails, so the public methods ask xcb_connection_has_error before they use it.
  XServer() { connection_ = xcb_connect(nullptr, nullptr); }
  ~XServer() {
    if (connection_) xcb_disconnect(connection_);
  }

  // Finds the window by title, then builds the view from several separate requests. The window can
  // change or vanish between them, so the view is not one atomic snapshot; a window gone before
  // its attributes are read is reported as not existing.
  WindowView observe(const std::string& title) {
    std::lock_guard lock(mutex_);
    if (!connection_ || xcb_connection_has_error(connection_)) return {};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    auto window = find(root, title, 0);
    if (!window) return {};
    WindowView view;
    view.exists = true;
    auto attributes = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, *window), nullptr);
    if (!attributes) return {};
    // VIEWABLE needs the window and all its ancestors mapped, so a client whose window manager
    // frame is unmapped does not count as visible.
    view.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    const auto states = property32(*window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
    auto has = [&](const char* name) {
      const xcb_atom_t a = atom(name);
      return std::find(states.begin(), states.end(), a) != states.end();
    };
    // The WM_STATE property uses its own atom as its type as well. Its first value is the state,
    // where 3 is iconic; either this or the HIDDEN hint is enough to call the window minimised.
    const auto wm_state = property32(*window, atom("WM_STATE"), atom("WM_STATE"));
    view.minimized = has("_NET_WM_STATE_HIDDEN") || (!wm_state.empty() && wm_state[0] == 3);
    // The two directions are separate states, so a window stretched only vertically is not
    // maximised.
    view.maximized = has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
    view.above = has("_NET_WM_STATE_ABOVE");
    const auto active = property32(root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    view.focused = !active.empty() && active[0] == *window;
    // No property: opaque.
    const auto opacity = property32(*window, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL);
    // The property spans the full 32-bit range: 4294967295 gives 1.0 and 2147483648 gives about
    // 0.5.
    view.opacity = opacity.empty() ? 1.0 : opacity[0] / 4294967295.0;
    return view;
  }

  // WM_DELETE_WINDOW, as a window manager sends it for its close button.
  void request_close(const std::string& title) {
    std::lock_guard lock(mutex_);
    if (!connection_ || xcb_connection_has_error(connection_)) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    auto window = find(root, title, 0);
    if (!window) return;
    // Zeroed first, so the data words left unset go out as 0.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = *window;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, here the toolkit, whatever events that client selected.
    xcb_send_event(connection_, 0, *window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    // xcb buffers requests; without the flush the message could sit in this process until a later
    // call pushed it out.
    xcb_flush(connection_);
  }

 private:
  // Caches atoms by name, which holds because an atom keeps its value as long as the X server
  // runs. Like the other private helpers it expects the caller to hold mutex_; that mutex is not
  // recursive, so none of them may lock it.
  xcb_atom_t atom(const char* name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    auto reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    atoms_[name] = a;
    return a;
  }

  // Reads up to 64 values of a 32-bit property. A missing property, or one stored with another
  // type than asked for, gives an empty vector, so callers treat empty as "not set".
  std::vector<std::uint32_t> property32(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    auto reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, name, type, 0, 64), nullptr);
    if (!reply) return out;
    if (reply->format == 32) {
      const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      // The length is in bytes: a property of two atoms is 8 bytes long and gives 2 elements.
      out.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
  }

  // Accepts any type, since titles may be stored as STRING or UTF8_STRING. The limit of 256 counts
  // 4-byte units, so a title is cut at 1024 bytes; the value has no terminator and is taken by its
  // length.
  std::string text_property(xcb_window_t window, xcb_atom_t name) {
    auto reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    if (!reply) return {};
    std::string out(static_cast<const char*>(xcb_get_property_value(reply)),
                    xcb_get_property_value_length(reply));
    std::free(reply);
    return out;
  }

  // The client window titled `title`, wherever the window manager has put it.
  std::optional<xcb_window_t> find(xcb_window_t window, const std::string& title, int depth) {
    // Depth 0 is the root, which is searched but never matched itself. Titles should be distinct
    // and not empty: the first match in depth-first order wins, and a window without a name reads
    // as an empty string.
    if (depth > 0 && (text_property(window, atom("_NET_WM_NAME")) == title ||
                      text_property(window, XCB_ATOM_WM_NAME) == title))
      return window;
    // Windows at depth 4 are still compared, but their children are not visited. That leaves room
    // for a client nested inside window manager frames without walking every widget window.
    if (depth >= 4) return std::nullopt;
    auto tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    // A window destroyed during the walk has no tree; only its branch is given up and the search
    // goes on with its siblings.
    if (!tree) return std::nullopt;
    std::vector<xcb_window_t> children(xcb_query_tree_children(tree),
                                       xcb_query_tree_children(tree) +
                                           xcb_query_tree_children_length(tree));
    std::free(tree);
    for (auto child : children)
      if (auto found = find(child, title, depth + 1)) return found;
    return std::nullopt;
  }

  std::mutex mutex_;
  xcb_connection_t* connection_ = nullptr;
  std::map<std::string, xcb_atom_t> atoms_;
};

// --- the test site -----------------------------------------------------------------------------

class Site {
 public:
  // Sets up the routes, binds, and only then starts the serving thread. The port is therefore
  // fixed before the constructor returns, and url() can read it without a lock.
  Site() {
    server_.Get("/with-frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><iframe src=\"/framed/\"></iframe></body></html>", "text/html");
    });
    server_.Get("/file.bin", [](const httplib::Request&, httplib::Response& res) {
      // The attachment header makes the engine download the body instead of showing it, and names
      // it report.bin although the path says file.bin.
      res.set_header("Content-Disposition", "attachment; filename=\"report.bin\"");
      res.set_content(Harness::download_body, "application/octet-stream");
    });
    // Announces 64 KiB, sends half and hangs up.
    server_.Get("/cut.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"cut.bin\"");
      res.set_content_provider(65536, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call has offset 0 and sends 32768 bytes; the next has
                                 // offset 32768 and returns false, which drops the connection with
                                 // half of the announced length unsent.
                                 if (offset >= 32768) return false;
                                 const std::string half(32768, 'x');
                                 return sink.write(half.data(), half.size());
                               });
    });
    // Has to stay the last route: handlers are tried in the order they were added, and this
    // pattern matches every path. It also serves "/framed/", the iframe's page.
    server_.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><head><title>" + req.path + "</title></head><body>" + req.path +
                          "</body></html>",
                      "text/html");
    });
    // One request per connection, and a connection opened ahead of a request that never comes
    // is dropped after a second: the server's stop waits for every open connection.
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Site() {
    // stop() makes the listening call return, which lets the join finish. The join has to come
    // before server_ is destroyed, because the thread is still using it.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// --- D-Bus: the tray as a host reads it, and a stand-in notification service -------------------

constexpr char item_path[] = "/StatusNotifierItem";
// Both object paths are fixed, so the tray calls below ask whatever is exported there and do not
// tell one TrayIcon from another.
constexpr char menu_path[] = "/MenuBar";

// Calls an object that this same process exports on the shared session connection, by addressing
// the connection's own unique name. The message still travels through the bus, as a tray host's
// would. The calling thread blocks for up to 5 seconds, so it must not be the one that has to
// answer. The caller owns the reply and unrefs it.
Result<GVariant*> call_own(const char* path, const char* iface, const char* method,
                           GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    // The call further down would consume the floating arguments; on this early return they are
    // sunk and released here, so callers never free them.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return base::fail(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, g_dbus_connection_get_unique_name(bus), path,
                                                iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = std::string(method) + ": " + (error ? error->message : "?");
    if (error) g_error_free(error);
    return base::fail(text);
  }
  return reply;
}

// Keeps the menu id beside the visible entry: choose() needs it to address the click, and
// host_menu() drops it.
struct LayoutEntry {
  int id = 0;
  HostMenuEntry entry;
};

// Flattens the menu tree depth-first, each parent before its children. A root 0 holding 1, 2 (with
// submenu entry 3) and 4 gives 1, 2, 3, 4. The root is only a container, so it is not listed.
void collect(GVariant* node, std::vector<LayoutEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (id != 0) {
    LayoutEntry e;
    e.id = id;
    const gchar* text = nullptr;
    // The "&s" format borrows text from props, so it is copied into the entry before props is
    // released. A property left out keeps the default of HostMenuEntry: an empty label, enabled,
    // no separator.
    if (g_variant_lookup(props, "label", "&s", &text)) e.entry.label = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.entry.enabled = flag;
    if (g_variant_lookup(props, "type", "&s", &text))
      e.entry.separator = std::string(text) == "separator";
    gint32 state = -1;
    // checked is set only when the item has a toggle state: 1 gives true, 0 gives false, and
    // without the property it stays absent.
    if (g_variant_lookup(props, "toggle-state", "i", &state)) e.entry.checked = state == 1;
    out.push_back(e);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    // Each child arrives boxed in a variant. Unboxing returns a reference of its own, so both
    // inner and child are released after the recursive call.
    GVariant* inner = g_variant_get_variant(child);
    collect(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

Result<std::vector<LayoutEntry>> layout() {
  // Asks for the tree below id 0, with depth -1 for all levels and an empty name list for all
  // properties.
  auto reply = call_own(menu_path, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return base::fail(reply.error());
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(*reply, "(u@(ia{sv}av))", &revision, &root);
  std::vector<LayoutEntry> out;
  collect(root, out);
  g_variant_unref(root);
  g_variant_unref(*reply);
  return out;
}

// A service of our own on the session bus, on a connection and a thread of its own: it owns
// `name` and answers calls on `path` through `on_call` / `on_get`. Gone with the object, which
// closes its connection (the name vanishes as when a desktop service ends).
class BusService {
 public:
  using Call = std::function<GVariant*(const std::string& method, GVariant* params)>;
  using Get = std::function<GVariant*(const std::string& property)>;

  BusService(std::string name, std::string path, std::string xml, Call on_call, Get on_get = {})
      : name_(std::move(name)),
        path_(std::move(path)),
        xml_(std::move(xml)),
        on_call_(std::move(on_call)),
        on_get_(std::move(on_get)) {
    // Started in the body and not in the initialiser list, because serve() uses ready_, loop_ and
    // other members declared after thread_. The wait returns once the name is owned or refused; a
    // timeout counts as failure.
    thread_ = std::thread([this] { serve(); });
    ok_ = ready_.wait_for(20s).value_or(false);
  }
  ~BusService() {
    // Without a loop, serve() ends by itself and the join is enough.
    if (loop_) {
      // The quit is queued on the service's own context instead of called directly. ready_ is sent
      // before the loop runs, and a quit issued in that gap would be lost, leaving the join
      // waiting forever.
      g_main_context_invoke(
          context_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<BusService*>(data);
    // A null value from on_call_ is sent as an empty reply, which fits the methods that declare no
    // output. The callback runs on the service thread.
    g_dbus_method_invocation_return_value(invocation, self->on_call_(method, params));
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<BusService*>(data);
    GVariant* value = self->on_get_ ? self->on_get_(name) : nullptr;
    // GDBus expects an error to be set whenever a getter returns null, so an unknown property has
    // to be turned into one here.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
    return value;
  }

  void serve() {
    context_ = g_main_context_new();
    // Objects registered while this context is the thread default have their calls dispatched on
    // it, so it is pushed before the connection is made and the object registered.
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    bool ok = false;
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {method, property, nullptr, {}};
      // Registered before the name is requested, so a client that sees the name appear already
      // finds the object behind it.
      g_dbus_connection_register_object(bus, path_.c_str(), info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Flag 4 means do not queue: if another service already holds the name the answer is 3, not
      // 1, and ok stays false.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        ok = answer == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    // loop_ has to be set before ready_ is sent, since the destructor may run right after the
    // constructor returns and decides by loop_ whether to stop anything.
    if (ok) loop_ = g_main_loop_new(context_, FALSE);
    ready_.send(ok);
    if (ok) g_main_loop_run(loop_);
    if (bus) {
      // Closing the connection makes the bus release the name, and that is how clients notice the
      // service has gone. A connection shared with the application could not be closed like this.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    if (loop_) g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  const std::string name_;
  const std::string path_;
  const std::string xml_;
  Call on_call_;
  Get on_get_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  base::OneShot<bool> ready_;
  bool ok_ = false;
};

// GDBus checks incoming calls against these signatures, and the values built in
// prepare_notifications() have to match the output types declared here.
constexpr char notifications_xml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

constexpr char watcher_xml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

// An unset variable becomes an empty string, since std::string must not be built from a null
// pointer.
std::string env_path(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Quotes text as a JavaScript literal: it's becomes 'it\'s'. Only the quote and the backslash are
// escaped, so the text has to be a single line.
std::string js_string(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Drives the application from outside: X requests for windows, scripts for pages, and D-Bus calls
// and services for the tray and notifications. Nothing needs the App itself, so started() keeps
// nothing.
class GtkHarness final : public Harness {
 public:
  std::string backend() const override { return "GTK"; }

  std::unique_ptr<Builder> builder() override { return create_builder({"cinevo-contract"}); }

  AppContext context() override {
    AppContext context;
    context.product_name = "Cinevo Contract";
    context.identifier = "org.cinevo.contract";
    context.package.name = "cinevo-contract";
    return context;
  }

  void started(const std::shared_ptr<App>&) override {}

  void pass_time(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

  std::optional<std::string> cannot(Ability) override { return std::nullopt; }
  std::optional<std::string> known_fault(const std::string& name) override {
    static const std::map<std::string, std::string> faults = {};
    auto it = faults.find(name);
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }

  // X knows no labels, so this relies on the cases giving each window its label as title.
  WindowView observe(Window& window) override { return x_.observe(window.label()); }
  void request_close(Window& window) override { x_.request_close(window.label()); }

  std::string thread_name() override {
    // Linux thread names take at most 16 bytes with the terminator, so a longer name cannot come
    // back whole.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }

  std::string url(const std::string& path) override { return site_.url(path); }
  // Must be the host that Site::url() uses; cookies do not take the port into account.
  std::string cookie_domain() override { return "127.0.0.1"; }

  // The navigation comes from a script in the page, so the engine sees it as the page's own.
  // js_string() keeps a quote in the URL from ending the literal.
  void page_goes_to(WebView& view, const std::string& url) override {
    (void)view.evaluate_script("location.assign(" + js_string(url) + ")");
  }
  void page_opens_window(WebView& view, const std::string& url) override {
    (void)view.evaluate_script("window.open(" + js_string(url) + ", '_blank')");
  }

  Result<std::vector<HostMenuEntry>> host_menu(TrayIcon&) override {
    auto entries = layout();
    if (!entries) return base::fail(entries.error());
    std::vector<HostMenuEntry> out;
    for (const auto& e : *entries) out.push_back(e.entry);
    return out;
  }

  Result<bool> host_shows(TrayIcon&) override {
    auto reply = call_own(item_path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"));
    if (!reply) return base::fail(reply.error());
    GVariant* value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    const std::string status = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(*reply);
    // NeedsAttention is also a shown icon; only Passive asks the host to hide it. Any other status
    // is an error and not a guess.
    if (status == "Active" || status == "NeedsAttention") return true;
    if (status == "Passive") return false;
    return base::fail("unknown status " + status);
  }

  Status choose(TrayIcon&, const std::string& label) override {
    auto entries = layout();
    if (!entries) return base::fail(entries.error());
    for (const auto& e : *entries) {
      // Takes the first entry with the label, in the flattened order of collect(), so entries in
      // submenus can be chosen too.
      if (e.entry.label != label) continue;
      auto reply =
          call_own(menu_path, "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (!reply) return base::fail(reply.error());
      g_variant_unref(*reply);
      return {};
    }
    return base::fail("no menu entry labelled " + label);
  }

  Status click(TrayIcon&) override {
    auto reply = call_own(item_path, "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", 0, 0));
    if (!reply) return base::fail(reply.error());
    g_variant_unref(*reply);
    return {};
  }

  void tray_host(bool present, TrayIcon*) override {
    std::lock_guard lock(mutex_);
    if (!present) {
      // Destroying the service joins its thread while mutex_ is held, so the watcher's callbacks
      // must never take mutex_.
      watcher_.reset();
      return;
    }
    // A second call with present true keeps the running watcher, which already owns the name.
    if (watcher_) return;
    watcher_ = std::make_unique<BusService>(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", watcher_xml,
        [](const std::string&, GVariant*) -> GVariant* { return nullptr; },
        [](const std::string& property) -> GVariant* {
          // Announces a host although no host process runs; the harness plays that part itself
          // through call_own(). Registrations get an empty reply and are not recorded, so the item
          // list stays empty.
          if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (property == "ProtocolVersion") return g_variant_new_int32(0);
          if (property == "RegisteredStatusNotifierItems")
            return g_variant_new_strv(nullptr, 0);
          return nullptr;
        });
  }

  void prepare_notifications() override {
    std::lock_guard lock(mutex_);
    if (notifications_) return;
    notifications_ = std::make_unique<BusService>(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml,
        [this](const std::string& method, GVariant* params) -> GVariant* {
          if (method == "Notify") {
            const gchar *summary = nullptr, *body = nullptr;
            // Arguments 3 and 4 of Notify are the summary and the body. The pointers borrow from
            // params and are copied into the note before the callback returns.
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            // The callback runs on the service thread while the driver may be reading, so the
            // notes have a mutex of their own, apart from the one held while services start and
            // stop.
            std::lock_guard lock(notes_mutex_);
            notes_.push_back(std::string(summary) + "|" + body);
            return g_variant_new("(u)", 1u);
          }
          if (method == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            return g_variant_new("(^as)", caps);
          }
          if (method == "GetServerInformation")
            return g_variant_new("(ssss)", "stand-in", "cinevo", "1", "1.2");
          return nullptr;
        });
  }
  std::vector<std::string> notifications() override {
    std::lock_guard lock(notes_mutex_);
    return notes_;
  }

  // A desktop entry for web and mail links whose program writes down what it was given, made
  // the default in the run's own XDG folders.
  void prepare_url_handler() override {
    // XDG_DATA_HOME and XDG_CONFIG_HOME have to be set, because an empty value would turn the
    // paths below into ones relative to the working directory.
    const fs::path dir = fs::temp_directory_path();
    opened_log_ = dir / "opened-urls.txt";
    const fs::path script = dir / "open-url.sh";
    // The script appends one line per call, the form opened_urls() reads back. The temporary
    // stream closes at the end of the statement, so the file is complete before it is made
    // executable.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log_.string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path apps = fs::path(env_path("XDG_DATA_HOME")) / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "cinevo-contract-links.desktop")
        << "[Desktop Entry]\nType=Application\nName=Links\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(fs::path(env_path("XDG_CONFIG_HOME")) / "mimeapps.list")
        << "[Default Applications]\n"
           "x-scheme-handler/http=cinevo-contract-links.desktop\n"
           "x-scheme-handler/https=cinevo-contract-links.desktop\n"
           "x-scheme-handler/mailto=cinevo-contract-links.desktop\n";
  }
  // Before the first link is opened there is no log, and the result is empty. The script is a
  // separate process, so a URL shows up only once it has written its line.
  std::vector<std::string> opened_urls() override {
    std::vector<std::string> out;
    std::ifstream in(opened_log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The last part repeats the identifier from context(); change both together.
  std::optional<fs::path> expected_app_data_dir() override {
    return fs::path(env_path("XDG_DATA_HOME")) / "org.cinevo.contract";
  }
  std::optional<fs::path> expected_downloads_dir() override {
    return fs::path(env_path("HOME")) / "Downloads";
  }

 private:
  XServer x_;
  Site site_;
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
  std::mutex mutex_;
  // Declared after notes_ and notes_mutex_, so it is destroyed before them: its thread, which
  // writes notes, has been joined by the time they go.
  std::unique_ptr<BusService> notifications_;
  std::unique_ptr<BusService> watcher_;
  fs::path opened_log_;
};

}  // namespace

// Creating the harness already connects to the X server and starts the test site. The tray
// watcher, the notification service and the link handler wait for their own calls.
std::unique_ptr<Harness> make_harness() { return std::make_unique<GtkHarness>(); }

}  // namespace cinevo::platform::contract
