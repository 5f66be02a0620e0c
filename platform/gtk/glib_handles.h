// Ownership of GLib values in one place: owning handles that release each kind the way GLib
// wants (libsoup's cookies among them), an out-parameter adaptor for `GError**`-style calls,
// the user-data boxes that C callbacks carry, and sources and timers owned by handles. Nothing
// else in the backend releases a GObject or a GError by hand.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace cinevo::platform::gtk {

// How one kind of value is released; GObjects (the default) drop a reference.
template <class T>
struct GRelease {
  void operator()(T* p) const { g_object_unref(p); }
};
template <>
struct GRelease<GError> {
  void operator()(GError* p) const { g_error_free(p); }
};
template <>
struct GRelease<gchar> {
  void operator()(gchar* p) const { g_free(p); }
};
template <>
struct GRelease<GDateTime> {
  void operator()(GDateTime* p) const { g_date_time_unref(p); }
};
template <>
struct GRelease<GVariant> {
  void operator()(GVariant* p) const { g_variant_unref(p); }
};
template <>
struct GRelease<GBytes> {
  void operator()(GBytes* p) const { g_bytes_unref(p); }
};
template <>
struct GRelease<GKeyFile> {
  void operator()(GKeyFile* p) const { g_key_file_unref(p); }
};
template <>
struct GRelease<GMainLoop> {
  void operator()(GMainLoop* p) const { g_main_loop_unref(p); }
};
template <>
struct GRelease<SoupCookie> {
  void operator()(SoupCookie* p) const { soup_cookie_free(p); }
};
// An attached source is also taken off its context, so its callback cannot run afterwards.
template <>
struct GRelease<GSource> {
  void operator()(GSource* p) const {
    g_source_destroy(p);
    g_source_unref(p);
  }
};

template <class T>
using GOwned = std::unique_ptr<T, GRelease<T>>;

// Takes over a reference the caller already holds (a "transfer full" return).
template <class T>
[[nodiscard]] GOwned<T> adopt(T* p) {
  return GOwned<T>(p);
}

// Adds a reference to a GObject held elsewhere ("transfer none"), for keeping it alive.
template <class T>
[[nodiscard]] GOwned<T> retain(T* p) {
  if (p) g_object_ref(p);
  return GOwned<T>(p);
}

// Lets an owning handle receive a `T**` out-parameter:
//   GOwned<GError> error;
//   if (!g_file_get_contents(path, &text, nullptr, out(error))) ... error_text(error.get())
// The handle takes the value when the full expression ends.
template <class T>
class OutParam {
 public:
  explicit OutParam(GOwned<T>& owner) : owner_(owner) {}
  ~OutParam() { owner_.reset(raw_); }
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  operator T**() { return &raw_; }

 private:
  GOwned<T>& owner_;
  T* raw_ = nullptr;
};

template <class T>
OutParam<T> out(GOwned<T>& owner) {
  owner.reset();
  return OutParam<T>(owner);
}

// The text of a GLib error for our error values ("unknown error" when there is none).
inline std::string error_text(const GError* error) {
  return error && error->message ? error->message : "unknown error";
}

// User data for C callbacks. `box` moves a value to the heap for a callback to carry; the
// callback takes it back exactly once with `unbox`, or GLib frees it through `unbox_free` (a
// GDestroyNotify) when the callback is registered with one.
template <class T>
gpointer box(T value) {
  return new T(std::move(value));
}
template <class T>
std::unique_ptr<T> unbox(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}
template <class T>
void unbox_free(gpointer data) {
  delete static_cast<T*>(data);
}
// The same for signal handlers, whose data GLib frees through a GClosureNotify.
template <class T>
void unbox_closure_free(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// Attaches a new source (g_idle_source_new, g_unix_fd_source_new, ...) to the default main
// context with its callback. The handle takes it off the context when it goes, so the callback
// cannot run afterwards; a source that has removed itself is let go just the same.
inline GOwned<GSource> attach_source(GSource* source, GSourceFunc callback, gpointer data,
                                     GDestroyNotify destroy = nullptr) {
  g_source_set_callback(source, callback, data, destroy);
  g_source_attach(source, nullptr);
  return GOwned<GSource>(source);
}

// Runs `task` once when `source` (g_idle_source_new, g_timeout_source_new, ...) fires on the
// default main context, owning it until then. The handle takes the source off the context when
// it goes first, so `task` never runs after its owner; `task` may drop the handle itself while
// it runs.
inline GOwned<GSource> attach_task(GSource* source, std::function<void()> task) {
  using Task = std::function<void()>;
  return attach_source(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      box<Task>(std::move(task)), unbox_free<Task>);
}

// The same after `delay_ms`.
inline GOwned<GSource> start_timer(guint delay_ms, std::function<void()> task) {
  return attach_task(g_timeout_source_new(delay_ms), std::move(task));
}

// A GAsyncReadyCallback with its user data, running `done` once when the call finishes:
//   auto ready = when_ready([](GObject* source, GAsyncResult* result) { ... });
//   webkit_..._async(..., nullptr, ready.callback, ready.data);
struct AsyncReady {
  GAsyncReadyCallback callback;
  gpointer data;
};
using AsyncDone = std::function<void(GObject* source, GAsyncResult* result)>;
inline AsyncReady when_ready(AsyncDone done) {
  return {[](GObject* source, GAsyncResult* result, gpointer data) {
            unbox<AsyncDone>(data)->operator()(source, result);
          },
          box<AsyncDone>(std::move(done))};
}

// Runs `task` once on the default main context when it is next idle (or after `delay_ms`),
// owning it until then; the source id is returned for removal.
inline guint run_later(std::function<void()> task, guint delay_ms = 0) {
  using Task = std::function<void()>;
  auto call = [](gpointer data) -> gboolean {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
  };
  if (delay_ms == 0)
    return g_idle_add_full(G_PRIORITY_DEFAULT, call, box<Task>(std::move(task)), unbox_free<Task>);
  return g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, call, box<Task>(std::move(task)),
                            unbox_free<Task>);
}

}  // namespace cinevo::platform::gtk
