// The contract run against the in-memory backend, in-process. The harness plays the engine
// and the test site (a page's own navigations, frames, downloads) through the fake's test-side
// calls, always on the fake's event loop as a real engine would deliver them.
#include <fstream>
#include <mutex>

#include "platform/fake/fake.h"
#include "tests/platform/contract/harness.h"

namespace cinevo::platform::contract {
namespace {

namespace fs = std::filesystem;

// Acts on the FakeApp that started() stores: observations read its state directly on the calling
// thread, while page, close and menu actions are posted to the event loop and return before they
// have run. Methods that reach the application need started() to have run first, since app_ is
// null until then.
class FakeHarness final : public Harness {
 public:
  std::string backend() const override { return "fake"; }

  std::unique_ptr<Builder> builder() override { return std::make_unique<fake::FakeBuilder>(); }

  AppContext context() override {
    AppContext context;
    context.product_name = "Cinevo Contract";
    context.identifier = "org.cinevo.contract";
    context.package.name = "cinevo-contract";
    return context;
  }

  // The downcast is unchecked; it holds because builder() hands out a FakeBuilder. The lock pairs
  // with fake_app(), since the ready event stores the pointer and the driver reads it from another
  // thread.
  void started(const std::shared_ptr<App>& app) override {
    std::lock_guard lock(mutex_);
    app_ = std::static_pointer_cast<fake::FakeApp>(app);
  }

  void pass_time(std::chrono::milliseconds d) override {
    // The fake's clock is the one its sleeps, waits and timers are measured on.
    // Called on the driver, one of the fake's threads: the fake's clock moves past this sleep
    // once every thread of the application waits.
    fake_app()->sleep(d);
  }

  // All seven abilities are listed without a default, so a new one calls for a decision here. A
  // returned text is the reason the case is skipped.
  std::optional<std::string> cannot(Ability ability) override {
    switch (ability) {
      case Ability::run_scripts:
        return "the fake runs no JavaScript; it only records the scripts";
      case Ability::run_programs:
        return "the fake starts no program; it answers what the test set";
      case Ability::place_folders:
        return "the fake answers the folders a test sets";
      case Ability::web_engine:
      case Ability::tray_host_changes:
      case Ability::observe_notifications:
      case Ability::show_prompts:
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::string> known_fault(const std::string& name) override {
    // None known today; a fault found later is named here until it is mended.
    static const std::map<std::string, std::string> faults;
    auto it = faults.find(name);
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }

  WindowView observe(Window& window) override {
    auto w = fake_app()->fake_window(window.label());
    if (!w) return {};
    const auto s = w->state();
    if (s.destroyed) return {};
    // A minimised window counts as not visible, as WindowView defines it. Dividing by 255.0 keeps
    // the fraction: alpha 128 gives about 0.502 and 255 gives exactly 1.
    return WindowView{true, s.visible && !s.minimized, s.minimized, s.maximized, s.always_on_top,
                      s.focused, s.alpha / 255.0};
  }

  void request_close(Window& window) override {
    auto w = fake_app()->fake_window(window.label());
    if (!w) return;
    (void)fake_app()->post([w] { (void)w->request_close(); });
  }

  std::string thread_name() override { return fake::current_thread_name(); }

  std::string url(const std::string& path) override { return "http://contract.test" + path; }
  std::string cookie_domain() override { return "contract.test"; }

  // Runs as one task on the loop, which plays a download or a navigation depending on the route.
  // The task holds fv as a bare pointer, so the view has to live until it has run; a view that is
  // not the fake's is ignored.
  void page_goes_to(WebView& view, const std::string& url) override {
    auto* fv = dynamic_cast<fake::FakeWebView*>(&view);
    if (!fv) return;
    auto app = fake_app();
    (void)app->post([fv, url, app] {
      // The URL must carry the 20-character prefix that url() adds; substr throws on anything
      // shorter. For url("/file.bin?x=1") the path is "/file.bin?x=1" and the route "/file.bin".
      const std::string path = url.substr(std::string("http://contract.test").size());
      const std::string route = path.substr(0, path.find('?'));
      if (route == "/file.bin" || route == "/cut.bin") {
        auto downloads = app->downloads_dir();
        const fs::path proposed = (downloads ? *downloads : fs::path("/nonexistent")) /
                                  (route == "/file.bin" ? "report.bin" : "cut.bin");
        auto answer = fv->simulate_download(url, proposed);
        if (answer.decision == Decision::cancel || answer.refused) return;
        const bool whole = route == "/file.bin";
        {
          // The inner block closes the stream before the finish is reported, so a handler that
          // opens the file finds every byte: the 20 of download_body, or 16 filler bytes for the
          // cut download, which finishes with whole false.
          std::ofstream out(answer.destination, std::ios::binary | std::ios::trunc);
          out << (whole ? std::string(download_body) : std::string(16, 'x'));
        }
        fv->simulate_download_finished(url, answer.destination, whole);
        return;
      }
      // The frame navigates only when its page was allowed to load, since the iframe is part of
      // that page.
      if (fv->simulate_navigation(url) == Decision::allow && route == "/with-frame")
        fv->simulate_frame_navigation("http://contract.test/framed/");
    });
  }

  void page_opens_window(WebView& view, const std::string& url) override {
    auto* fv = dynamic_cast<fake::FakeWebView*>(&view);
    if (!fv) return;
    (void)fake_app()->post([fv, url] { fv->simulate_new_window(url); });
  }

  Result<std::vector<HostMenuEntry>> host_menu(TrayIcon& tray) override {
    auto t = fake_app()->fake_tray(tray.id());
    if (!t) return base::fail("no such tray icon");
    std::vector<HostMenuEntry> out;
    for (const auto& item : t->menu()) {
      HostMenuEntry e;
      e.label = item.label;
      e.enabled = item.enabled;
      e.separator = item.kind == MenuItem::Kind::separator;
      // For other kinds checked stays absent, which tells a plain entry from an unticked check
      // item.
      if (item.kind == MenuItem::Kind::check) e.checked = item.checked;
      out.push_back(e);
    }
    return out;
  }

  Result<bool> host_shows(TrayIcon& tray) override {
    auto t = fake_app()->fake_tray(tray.id());
    if (!t) return base::fail("no such tray icon");
    return t->visible();
  }

  void tray_host(bool present, TrayIcon* tray) override {
    auto app = fake_app();
    // Presence changes at once on the calling thread; the icon's shown state follows as a loop
    // task, and only when an icon was passed.
    app->set_tray_host(present);
    if (!tray) return;
    if (auto t = app->fake_tray(tray->id())) (void)app->post([t, present] { t->set_shown(present); });
  }

  Status choose(TrayIcon& tray, const std::string& label) override {
    auto t = fake_app()->fake_tray(tray.id());
    if (!t) return base::fail("no such tray icon");
    for (const auto& item : t->menu()) {
      // The first entry with the label wins. Its id is copied into the task, which can outlive
      // this loop; the returned Status is that of posting, not of the choice.
      if (item.label == label)
        return fake_app()->post([t, id = item.id] { t->choose(id); });
    }
    return base::fail("no menu entry labelled " + label);
  }

  Status click(TrayIcon& tray) override {
    auto t = fake_app()->fake_tray(tray.id());
    if (!t) return base::fail("no such tray icon");
    return fake_app()->post([t] { t->icon_event(TrayIconEvent{}); });
  }

  void prepare_notifications() override {}
  std::vector<std::string> notifications() override {
    std::vector<std::string> out;
    for (const auto& n : fake_app()->notifications()) out.push_back(n.title + "|" + n.body);
    return out;
  }
  void prepare_url_handler() override {}
  std::vector<std::string> opened_urls() override { return fake_app()->opened_urls(); }
  std::optional<fs::path> expected_app_data_dir() override { return std::nullopt; }
  std::optional<fs::path> expected_downloads_dir() override { return std::nullopt; }

 private:
  // Hands out a copy taken under the lock, so callers use the application without holding mutex_.
  std::shared_ptr<fake::FakeApp> fake_app() {
    std::lock_guard lock(mutex_);
    return app_;
  }

  std::mutex mutex_;
  std::shared_ptr<fake::FakeApp> app_;
};

}  // namespace

std::unique_ptr<Harness> make_harness() { return std::make_unique<FakeHarness>(); }

}  // namespace cinevo::platform::contract
