// Web contexts: one per data folder, each with its persistent (or, failing that, in-memory)
// store, the application's URI scheme serving the embedded pages, and downloads.
#include <iostream>

#include "base/files.h"
#include "platform/gtk/backend.h"
#include "platform/spelling.h"

namespace cinevo::platform::gtk {
namespace {

// What the application's own pages are served from.
struct AssetSource {
  std::map<std::string, EmbeddedAsset> assets;
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = static_cast<AssetSource*>(data)->assets;
  std::string path = webkit_uri_scheme_request_get_path(request)
                         ? webkit_uri_scheme_request_get_path(request)
                         : "/";
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets.find(path);
  Result<std::string> text =
      it != assets.end() ? asset_text(it->second) : base::fail("no such page: " + path);
  if (!text) {
    auto error = adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = text->size();
  // The stream and the request each take references of their own.
  auto bytes = adopt(g_bytes_new(text->data(), size));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const std::string mime = it->second.mime_type.empty() ? "text/html" : it->second.mime_type;
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), mime.c_str());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (WebKitDriver* driver = WebKitDriver::from_view(webkit_download_get_web_view(download)))
    driver->download_started(download);
}

}  // namespace

std::string GtkApp::scheme() const {
  std::string name;
  for (char c : context().package.name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
      name.push_back(c);
    else if (c >= 'A' && c <= 'Z')
      name.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) name = "app" + name;
  return name;
}

Result<WebKitWebContext*> GtkApp::web_context(const std::optional<std::filesystem::path>& dir) {
  const std::string key = dir ? dir->native() : std::string();
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second.get();

  GOwned<WebKitWebsiteDataManager> data;
  bool persistent = dir.has_value();
  if (dir) {
    const auto base_dir = *dir / "data";
    const auto cache_dir = *dir / "cache";
    for (const auto& d : {*dir, base_dir, cache_dir}) {
      if (auto st = base::create_dirs(d, 0700); !st) {
        // The program still runs; only what the engine stores does not outlive this run.
        std::cerr << "web view data folder " << d.native() << ": " << st.error()
                  << "; the web view keeps its data in memory for this run\n";
        persistent = false;
        break;
      }
    }
    if (persistent)
      data = adopt(webkit_website_data_manager_new("base-data-directory", base_dir.c_str(),
                                                   "base-cache-directory", cache_dir.c_str(),
                                                   nullptr));
  }
  if (!data) data = adopt(webkit_website_data_manager_new_ephemeral());
  // The context takes a reference of its own to the data manager. The service's page loads in
  // the content process that showed the loading page: a process swap on that cross-site
  // navigation (off by default in this API, and not wanted on) costs a fresh content process
  // and its start-up, about 85 ms to the signed-in page.
  auto owned = adopt(static_cast<WebKitWebContext*>(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                   "process-swap-on-cross-site-navigation-enabled", FALSE, nullptr)));
  WebKitWebContext* web = owned.get();
  if (persistent) {
    // Without this the engine keeps cookies in memory only.
    const auto cookie_file = *dir / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data.get()), cookie_file.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }

  const std::string app_scheme = scheme();
  webkit_web_context_register_uri_scheme(web, app_scheme.c_str(), serve_asset,
                                         box(AssetSource{context().assets}),
                                         unbox_free<AssetSource>);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), app_scheme.c_str());
  g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), nullptr);
  // Spelling is checked in the user's languages; the engine's suggestions come with the
  // context menu of a misspelt word.
  std::vector<std::string> locale_names;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name)
    locale_names.emplace_back(*name);
  auto languages = spell_checking_languages(locale_names);
  std::vector<const gchar*> names;
  for (const auto& l : languages) names.push_back(l.c_str());
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(web, TRUE);
  if (!languages.empty()) webkit_web_context_set_spell_checking_languages(web, names.data());
  contexts_.emplace(key, std::move(owned));
  return web;
}

}  // namespace cinevo::platform::gtk
