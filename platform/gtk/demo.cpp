// Opens one window on a URL (or on a built-in application page) with the GTK backend.
//   cinevo_gtk_demo [--frameless] [--tray] [URL]
// Closing the window ends the program.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// An array rather than a pointer, so `sizeof page` gives the length at compile time. It counts the
// closing NUL, hence the `- 1` wherever the size is used.
constexpr char page[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Demo</title>
<style>
  body { margin: 0; font: 14px sans-serif; }
  .bar { height: 28px; display: flex; background: #20242c; color: #ddd; }
  .bar .fill { flex: 1; padding: 6px 10px; }
  .bar button { width: 46px; border: 0; background: transparent; color: #ddd; }
  main { padding: 24px; }
</style></head>
<body>
  <div class="bar"><div class="fill">Cinevo backend demo: drag here</div>
    <button>&#x21bb;</button><button>&#x2013;</button><button>&#x25a1;</button><button>&#x2715;</button></div>
  <main><h1>Application page</h1><p id="where"></p></main>
  <script>document.getElementById('where').textContent = location.href;</script>
</body></html>)";

// Packs the page into a zlib stream. `compressBound` gives the worst-case size for the buffer;
// `compress` then overwrites `size` with the bytes really written, and the final resize cuts off
// the unused tail. The result is empty when zlib reports an error.
std::vector<unsigned char> compress_page() {
  uLongf size = compressBound(sizeof page - 1);
  std::vector<unsigned char> out(size);
  if (compress(out.data(), &size, reinterpret_cast<const Bytef*>(page), sizeof page - 1) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cinevo::platform;
  bool frameless = false;
  bool tray = false;
  std::string url = "index.html";
  // Anything other than the two flags is taken as the URL, and a later one replaces an earlier
  // one: `--tray a b` opens `b` with a tray icon.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frameless")
      frameless = true;
    else if (arg == "--tray")
      tray = true;
    else
      url = arg;
  }

  // The asset below stores a raw pointer into this buffer, so it is static and must not be changed
  // once the asset is made.
  static const std::vector<unsigned char> packed = compress_page();
  AppContext context;
  context.product_name = "Cinevo Demo";
  context.identifier = "org.cinevo.demo";
  context.package.name = "cinevo-demo";
  // The key is the path with its leading slash, while `url` defaults to `index.html` without one;
  // `app_page_url` puts exactly one slash after the host. Both the packed and the original length
  // are given.
  context.assets["/index.html"] =
      EmbeddedAsset{"text/html", packed.data(), packed.size(), sizeof page - 1};

  auto builder = create_builder(std::vector<std::string>(argv, argv + argc));
  // Captures by reference are fine here: `url`, `frameless` and `tray` live in `main` until `run`
  // has returned.
  builder->setup([&](const std::shared_ptr<App>& app) -> cinevo::base::Status {
    WindowConfig config;
    config.label = "main";
    config.url = url;
    config.title = "Cinevo demo";
    config.width = 1024;
    config.height = 700;
    config.decorations = !frameless;
    config.on_page_load = [](WebView&, const PageLoadEvent& e) {
      std::fprintf(stderr, "[demo] page %s: %s\n",
                   e.kind == PageLoadEvent::Kind::started ? "started" : "finished", e.url.c_str());
    };
    config.on_new_window = [app](const std::string& u) {
      std::fprintf(stderr, "[demo] new window asked for %s\n", u.c_str());
      (void)app->open_url(u);
    };
    auto window = app->create_window(std::move(config));
    if (!window) return cinevo::base::fail(window.error());
    if (tray) {
      TrayConfig t;
      t.id = "demo-tray";
      t.tooltip = "Cinevo demo";
      t.menu = {{MenuItem::Kind::normal, "show", "Show", true, false},
                {MenuItem::Kind::separator, "", "", true, false},
                {MenuItem::Kind::normal, "quit", "Quit", true, false}};
      // The ids compared here must match those in `t.menu` above.
      t.on_menu = [app](const std::string& id) {
        if (id == "show") {
          if (auto w = app->get_window("main")) (void)w->bring_to_front();
        } else if (id == "quit") {
          (void)app->exit(0);
        }
      };
      // A tray that cannot be created fails the whole setup, even though the window already
      // exists.
      if (auto t_ = app->create_tray(std::move(t)); !t_) return cinevo::base::fail(t_.error());
    }
    return {};
  });
  // The window handler has to be registered before `build` yields the app, so it shares this slot,
  // which is filled in after the build. Until then the slot holds null and the handler does
  // nothing.
  auto built = std::make_shared<std::shared_ptr<App>>();
  builder->on_window_event([built](Window& w, WindowEvent& e) {
    // The main window gone ends the demo.
    if (e.kind == WindowEvent::Kind::destroyed && w.label() == "main" && *built)
      (void)(*built)->exit(0);
  });
  auto app = builder->build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 101;
  }
  *built = *app;
  return builder->run(*app, [](const std::shared_ptr<App>&, RunEvent&) {});
}
