// The stand-in engine, for a Windows build without a web engine: it shows the application's own
// pages as the loading look the program hands over (a colour and one line of text), tells its
// view of their loads as an engine would, and refuses every page it cannot show as content it
// will not show, which the load policy answers with the engine's error page: a line saying so.
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "platform/win32/backend.h"
#include "platform/win32/engine_win32.h"

namespace cinevo::platform::win32 {
namespace {

constexpr char kPageScheme[] = "app://localhost/";
constexpr char kNoEngine[] = "no web engine in this build (the system web view is not available)";

COLORREF colour(std::uint32_t rgb) {
  return RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
}

class StandInEngine final : public Win32Engine {
 public:
  explicit StandInEngine(const EngineStart& start)
      : label_(start.config.label),
        window_(start.window),
        view_(start.view),
        loop_(start.loop),
        app_page_(start.app_page),
        background_(colour(start.config.loading.background)),
        foreground_(colour(start.config.loading.text)),
        look_line_(widen(start.config.loading.line)) {}

  std::string page_url(const std::string& page) const override {
    std::string path = page;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return kPageScheme + path;
  }

  void load(const std::string& url) override {
    url_ = url;
    // An engine reports a load on its loop's later turns, never inside the call that asked.
    later([url](EngineView& view, StandInEngine& self) { self.report_load(view, url); });
  }

  void run_script(const std::string&) override {}

  Status set_background(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override {
    // Shown where a page draws nothing; the stand-in's page covers the whole view.
    return {};
  }

  std::string current_url() override { return url_; }

  void list_cookies(std::function<void(Result<std::vector<Cookie>>)> done) override {
    done(base::fail(kNoEngine));
  }
  void delete_cookie(const Cookie&, std::function<void(Status)> done) override {
    done(base::fail(kNoEngine));
  }
  void clear_data(std::function<void(Status)> done) override { done(base::fail(kNoEngine)); }

  Status cookie_writer_ready() override { return base::fail(kNoEngine); }
  Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string&, const std::string&,
                                                      const std::string&,
                                                      const std::string&) override {
    return base::fail(kNoEngine);
  }
  void add_cookie(std::unique_ptr<EngineCookie>, std::function<void(Status)> answered) override {
    answered(base::fail(kNoEngine));
  }
  bool confirms_stored() const override { return false; }

  Status try_close() override {
    // No script of the stand-in's page could ask the user to stay.
    later([](EngineView& view, StandInEngine&) { view.leave_allowed(); });
    return {};
  }

  // Nothing it shows comes over the network.
  void watch_network(bool) override {}

  void fit(const RECT&) override { InvalidateRect(window_, nullptr, TRUE); }
  void focus() override {}
  bool handles_drag() const override { return false; }

  void paint(HDC dc, const RECT& client) override {
    {
      const OwnedGdi<HBRUSH> brush(CreateSolidBrush(background_));
      FillRect(dc, &client, brush.get());
    }
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    // Released at the end, after the context has its old font back.
    OwnedGdi<HFONT> font;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
      metrics.lfMessageFont.lfHeight = -16;
      font.reset(CreateFontIndirectW(&metrics.lfMessageFont));
    }
    HGDIOBJ old = font ? SelectObject(dc, font.get()) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, foreground_);
    RECT r = client;
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &r,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (font) SelectObject(dc, old);
  }

 private:
  // An application page that exists is shown (as the loading look); nothing else is.
  bool shows(const std::string& url) const {
    const std::string prefix = kPageScheme;
    if (url.rfind(prefix, 0) != 0 || !app_page_) return false;
    std::string path = url.substr(prefix.size() - 1);
    if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    return app_page_(path).has_value();
  }

  // The load of `url` as an engine reports it. A hook told of it may close the window, which
  // ends this engine: every step first makes sure it is still there.
  void report_load(EngineView& view, const std::string& url) {
    const std::weak_ptr<bool> alive = alive_;
    const bool can_show = shows(url);
    view.load_started(url);
    if (alive.expired()) return;
    if (can_show) {
      view.load_committed(url);
      if (alive.expired()) return;
      show(look_line_);
      view.load_finished(url);
      return;
    }
    // Refused before anything was asked of the network, as content this engine will not show.
    std::cerr << "web view " << label_ << ": this build has no web engine to show " << url << '\n';
    if (!view.load_failed(url, LoadFailure::policy, false) || alive.expired()) return;
    // The engine's own error page, whose load then finishes as any page's does.
    show(L"This build has no web engine to show " + widen(url));
    view.load_finished(url);
  }

  void show(std::wstring line) {
    text_ = std::move(line);
    InvalidateRect(window_, nullptr, TRUE);
  }

  // Runs `step` on a later turn of the loop while this engine is still its view's.
  template <class Step>
  void later(Step step) {
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<EngineView> weak = view_;
    (void)loop_->post([alive, weak, this, step = std::move(step)]() mutable {
      auto view = weak.lock();
      if (!view || alive.expired()) return;
      step(*view, *this);
    });
  }

  const std::string label_;
  HWND window_;
  std::weak_ptr<EngineView> view_;
  std::shared_ptr<TaskQueue> loop_;
  std::function<std::optional<AppPage>(const std::string&)> app_page_;
  const COLORREF background_;
  const COLORREF foreground_;
  const std::wstring look_line_;
  std::wstring text_;  // nothing until the first page is shown
  std::string url_;
  // Tasks posted for later hold it weakly: they do nothing once the engine is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Result<std::unique_ptr<Win32Engine>> start_engine(const EngineStart& start) {
  return std::unique_ptr<Win32Engine>(std::make_unique<StandInEngine>(start));
}

}  // namespace cinevo::platform::win32
