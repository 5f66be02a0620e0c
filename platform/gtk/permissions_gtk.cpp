// What a page asks of the user, in the web view: permission requests answered through the
// program's hook and its own prompt, a bar over the page (not page content, which the page
// could draw to look the same), and the page's notifications sent to the desktop.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {
namespace {

// The prompt's fixed geometry, so that it reads the same on every theme (and a test can find
// its buttons from the window's size): a strip along the bottom of the page, the buttons at
// its right end.
constexpr int prompt_height = 48;
// Size requests are minimums, so these positions hold while the theme needs no more. Left to
// right, Deny covers 8 to 104 pixels from the right edge (its end margin, then 96), and after the
// box spacing of 8 Allow covers 112 to 208.
constexpr int button_width = 96;
constexpr int button_height = 32;
constexpr int prompt_margin = 8;
constexpr const char* prompt_css =
    ".cinevo-prompt { background-color: #fff4ce; border-top: 1px solid #d8c585; }"
    ".cinevo-prompt label { color: #1f1f1f; }"
    ".cinevo-notice { background-color: rgba(32, 32, 32, 0.85); border-radius: 6px; }"
    ".cinevo-notice label { color: #ffffff; padding: 8px 16px; }";
constexpr guint notice_ms = 3000;
constexpr int notice_top = 48;  // clear of whatever bar the page keeps along its top

// Takes the origin from the view's current address, not from the request. The result is empty when
// the view has no address yet or the address gives no origin, and the hook then receives that
// empty text.
std::string origin_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  std::string text;
  if (gchar* s = webkit_security_origin_to_string(origin)) {
    text = s;
    g_free(s);
  }
  webkit_security_origin_unref(origin);
  return text;
}

// Loads the style sheet on the first call and shares one provider from then on; each call adds it
// to the context of the one widget passed in.
void style(GtkWidget* widget, const char* css_class) {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, prompt_css, -1, nullptr);
    return p;  // kept for the process: every prompt uses it
  }();
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(context, css_class);
}

// The engine's request, denied when the program lets it go unanswered.
struct EngineRequest {
  explicit EngineRequest(WebKitPermissionRequest* r) : request(retain(r)) {}
  // Runs when the last shared holder lets go. The reply handed to the hook is such a holder, so a
  // hook that drops it without calling it still gets the page a denial, and the request is not
  // left waiting.
  ~EngineRequest() {
    if (!answered) webkit_permission_request_deny(request.get());
  }
  EngineRequest(const EngineRequest&) = delete;
  EngineRequest& operator=(const EngineRequest&) = delete;
  GOwned<WebKitPermissionRequest> request;
  bool answered = false;
};

}  // namespace

// Made on first need by whichever of set_page_requests, ask_user or attach_page_requests runs
// first. `prompt` and `answered` are set together and cleared together. It is held by shared_ptr
// so that the notice timer can watch it weakly.
struct WebKitDriver::PageRequests {
  PermissionHook permission;
  std::function<void()> notification_click;
  // The prompt on show, and what hears its answer.
  GtkWidget* prompt = nullptr;
  std::function<void(PromptAnswer)> answered;
  GtkWidget* notice = nullptr;
  GOwned<GSource> notice_timer;

  // Both members are emptied before the widget is destroyed and the callback runs. A nested call
  // therefore finds no prompt and returns, and the callback may itself call ask_user for a next
  // question without being told that one is still on show.
  void end_prompt(PromptAnswer answer) {
    if (!prompt) return;
    GtkWidget* widget = std::exchange(prompt, nullptr);
    auto done = std::exchange(answered, {});
    gtk_widget_destroy(widget);
    if (done) done(answer);
  }
  void end_notice() {
    notice_timer.reset();
    // The exchange clears the pointer before the destroy call starts, so a second call finds no
    // widget to destroy.
    if (notice) gtk_widget_destroy(std::exchange(notice, nullptr));
  }
};

// Replaces the two hooks and leaves a prompt on show alone. The request handler looks the hook up
// for each request, so a change takes effect without connecting the signals again; with an empty
// `permission`, requests are denied.
void WebKitDriver::set_page_requests(PermissionHook permission,
                                     std::function<void()> notification_click) {
  if (!requests_) requests_ = std::make_shared<PageRequests>();
  requests_->permission = std::move(permission);
  requests_->notification_click = std::move(notification_click);
}

// Whoever asked still hears an answer, `dismissed`, before the prompt goes. The state object
// itself stays, along with its hooks.
void WebKitDriver::detach_page_requests() {
  if (!requests_) return;
  requests_->end_prompt(PromptAnswer::dismissed);
  requests_->end_notice();
}

// Shows one prompt at a time. On failure `answered` is never called, so the caller must deal with
// the error itself; after success it is called once, through end_prompt, by a button, by the start
// of a new load or by detach_page_requests.
Status WebKitDriver::ask_user(const std::string& question,
                              std::function<void(PromptAnswer)> answered) {
  if (!view_) return base::fail("ask", "web view destroyed");
  if (!requests_) requests_ = std::make_shared<PageRequests>();
  if (requests_->prompt) return base::fail("ask", "a prompt is on show");
  // The view must sit directly in an overlay, as install_page_controls arranges; with another kind
  // of parent there is nothing to draw the bar over, and the call fails.
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view_));
  if (!overlay || !GTK_IS_OVERLAY(overlay)) return base::fail("ask", "no place for a prompt");

  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, prompt_margin);
  style(bar, "cinevo-prompt");
  gtk_widget_set_size_request(bar, -1, prompt_height);
  gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
  gtk_widget_set_valign(bar, GTK_ALIGN_END);
  GtkWidget* label = gtk_label_new(question.c_str());
  // A long question is cut with an ellipsis, so it cannot push the buttons out of the strip.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_margin_start(label, 2 * prompt_margin);
  gtk_box_pack_start(GTK_BOX(bar), label, TRUE, TRUE, 0);
  auto add_button = [&](const char* text, PromptAnswer answer) {
    GtkWidget* button = gtk_button_new_with_label(text);
    gtk_widget_set_size_request(button, button_width, button_height);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    // The handler is a plain function without captures, and its one data pointer already carries
    // the driver. The answer therefore travels on the button, as an integer packed into a pointer.
    g_object_set_data(G_OBJECT(button), "cinevo-answer", GINT_TO_POINTER(static_cast<int>(answer)));
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                       auto* self = static_cast<WebKitDriver*>(data);
                       const auto a = static_cast<PromptAnswer>(
                           GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "cinevo-answer")));
                       if (self->requests_) self->requests_->end_prompt(a);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(bar), button, FALSE, FALSE, 0);
    return button;
  };
  add_button("Allow", PromptAnswer::allow);
  GtkWidget* deny = add_button("Deny", PromptAnswer::deny);
  // The box puts spacing only between its children, so the last button needs its own margin to
  // stay off the edge.
  gtk_widget_set_margin_end(deny, prompt_margin);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
  gtk_widget_show_all(bar);
  requests_->prompt = bar;
  requests_->answered = std::move(answered);
  return {};
}

namespace {

// An empty list means that the request is to be denied without asking. One request can yield two
// kinds: a page that wants sound and picture together gives {microphone, camera}, and the hook
// decides on both with a single answer.
std::vector<Permission> kinds_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {Permission::notifications};
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {Permission::geolocation};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {Permission::clipboard_read};
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return {Permission::pointer_lock};
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Sharing the screen is not offered.
    if (webkit_user_media_permission_is_for_display_device(media)) return {};
    std::vector<Permission> kinds;
    if (webkit_user_media_permission_is_for_audio_device(media))
      kinds.push_back(Permission::microphone);
    if (webkit_user_media_permission_is_for_video_device(media))
      kinds.push_back(Permission::camera);
    return kinds;
  }
  return {};
}

}  // namespace

void WebKitDriver::attach_page_requests() {
  if (!requests_) requests_ = std::make_shared<PageRequests>();
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<WebKitDriver*>(data);
                     const auto kinds = kinds_of(request);
                     auto& hook = self->requests_->permission;
                     // Denied on the spot when the kind is not one offered here or when no hook is
                     // set, so nobody is prompted.
                     if (kinds.empty() || !hook) {
                       webkit_permission_request_deny(request);
                       // TRUE tells WebKit that the request has been dealt with, now or later, and
                       // keeps its default handling from running.
                       return TRUE;
                     }
                     // Keeps the request alive after this handler returns, since the hook may
                     // answer much later, for instance once the user has pressed a button.
                     auto pending = std::make_shared<EngineRequest>(request);
                     // Held weakly because the answer may come after the view is gone. The request
                     // is still answered then; just the pointer notice is left out.
                     std::weak_ptr<EngineView> weak = self->engine_.weak_from_this();
                     const bool pointer_lock =
                         kinds == std::vector<Permission>{Permission::pointer_lock};
                     hook(self->engine_, PermissionRequest{origin_of(view), kinds},
                          [pending, weak, pointer_lock](bool allow) {
                            // The first answer counts; a repeated call of the reply does nothing.
                            if (pending->answered) return;
                            pending->answered = true;
                            if (allow)
                              webkit_permission_request_allow(pending->request.get());
                            else
                              webkit_permission_request_deny(pending->request.get());
                            // The notice belongs to a granted pointer lock, where the page takes
                            // the pointer and the user has to know the way out.
                            if (allow && pointer_lock)
                              if (auto view = weak.lock())
                                if (auto* driver = dynamic_cast<WebKitDriver*>(view->driver()))
                                  driver->show_pointer_notice();
                          });
                     return TRUE;
                   }),
                   this);
  // A new page ends the old page's prompt unanswered.
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<WebKitDriver*>(data);
                     if (event == WEBKIT_LOAD_STARTED && self->requests_)
                       self->requests_->end_prompt(PromptAnswer::dismissed);
                   }),
                   this);
  g_signal_connect(
      view_, "show-notification",
      G_CALLBACK(+[](WebKitWebView*, WebKitNotification* notification, gpointer data) -> gboolean {
        static_cast<WebKitDriver*>(data)->show_page_notification(notification);
        // TRUE says that the program shows the notification, so WebKit does not go on to its own
        // default display.
        return TRUE;
      }),
      this);
}

// Takes down an earlier notice first, so a second lock within the 3000 ms restarts the time
// instead of stacking two boxes. Without a view, request state or overlay parent it silently does
// nothing.
void WebKitDriver::show_pointer_notice() {
  if (!view_ || !requests_) return;
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view_));
  if (!overlay || !GTK_IS_OVERLAY(overlay)) return;
  requests_->end_notice();
  GtkWidget* box = gtk_event_box_new();
  style(box, "cinevo-notice");
  GtkWidget* label = gtk_label_new("Press Esc to show your pointer");
  // A provider added to a style context serves that widget alone, not its children, so the label
  // needs its own for the `.cinevo-notice label` rule.
  style(label, "cinevo-notice");
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_top(box, notice_top);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
  // The notice must not take the page's pointer events.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), box, TRUE);
  gtk_widget_show_all(box);
  requests_->notice = box;
  // The timer is stored in the very object it acts on; a strong reference in its callback would
  // let that object keep itself alive until the timer fired.
  std::weak_ptr<PageRequests> weak = requests_;
  requests_->notice_timer = start_timer(notice_ms, [weak] {
    if (auto r = weak.lock()) r->end_notice();
  });
}

// Links two lifetimes: clicks and closes on the desktop go to the engine's notification, and a
// close by the page goes to the desktop. The callbacks hold the notification and a copy of the
// click hook, not the driver, so they work after the driver is gone.
void WebKitDriver::show_page_notification(WebKitNotification* notification) {
  auto app = app_.lock();
  // With no application left to show it, the notification is closed at once, so the page is not
  // left believing that it is on show.
  if (!app) return webkit_notification_close(notification);
  // The engine's notification lives as long as one of these holds it.
  std::shared_ptr<WebKitNotification> note = retain(notification);
  auto click = requests_ ? requests_->notification_click : std::function<void()>{};
  App::Notification desktop;
  // The getter can return null, from which a std::string must not be built.
  desktop.title = webkit_notification_get_title(notification)
                      ? webkit_notification_get_title(notification)
                      : "";
  desktop.body =
      webkit_notification_get_body(notification) ? webkit_notification_get_body(notification) : "";
  desktop.action_label = "Show";
  // The engine is told first, so the page gets its click before the program's own hook runs.
  desktop.on_activate = [note, click] {
    webkit_notification_clicked(note.get());
    if (click) click();
  };
  desktop.on_closed = [note] { webkit_notification_close(note.get()); };
  // The engine offers no way to tell the page that showing failed: it hears the close.
  desktop.on_failed = [note](const std::string& why) {
    g_printerr("[notifications] page notification: %s\n", why.c_str());
    webkit_notification_close(note.get());
  };
  auto id = app->show_notification(std::move(desktop));
  // The `closed` handler is not connected yet, so this close reaches the page without asking the
  // desktop to remove something it never showed.
  if (!id) return webkit_notification_close(notification);
  // The page closing it (or leaving) takes it off the desktop.
  std::weak_ptr<App> weak_app = app;
  using Closer = std::function<void()>;
  // Connected after showing because the handler needs the desktop's id. It also runs when the
  // close began on the desktop: on_closed closes the engine's notification, which emits `closed`,
  // and close_notification then gets an id that has already gone.
  g_signal_connect_data(notification, "closed", G_CALLBACK(+[](WebKitNotification*, gpointer data) {
                          (*static_cast<Closer*>(data))();
                        }),
                        box<Closer>([weak_app, id = *id] {
                          if (auto a = weak_app.lock()) a->close_notification(id);
                        }),
                        unbox_closure_free<Closer>, GConnectFlags(0));
}

// `origins` is called each time the engine asks, not once at connection, so the engine gets the
// answers kept at that moment. The boxed function is freed together with the signal connection.
void connect_notification_origins(WebKitWebContext* context,
                                  std::function<NotificationOrigins()> origins) {
  using Origins = std::function<NotificationOrigins()>;
  g_signal_connect_data(
      context, "initialize-notification-permissions",
      G_CALLBACK(+[](WebKitWebContext* ctx, gpointer data) {
        const NotificationOrigins kept = (*static_cast<Origins*>(data))();
        auto to_list = [](const std::vector<std::string>& uris) {
          GList* list = nullptr;
          // An address that gives no origin is skipped. Prepending reverses the order, which does
          // not matter for a set of permissions.
          for (const auto& uri : uris)
            if (WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri.c_str()))
              list = g_list_prepend(list, o);
          return list;
        };
        GList* allowed = to_list(kept.allowed);
        GList* denied = to_list(kept.denied);
        webkit_web_context_initialize_notification_permissions(ctx, allowed, denied);
        // The call does not take over the lists, so both they and the origin references in them
        // are released here.
        g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
        g_list_free_full(denied, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
      }),
      box<Origins>(std::move(origins)), unbox_closure_free<Origins>, GConnectFlags(0));
}

}  // namespace cinevo::platform::gtk
