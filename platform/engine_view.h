// One web view for every engine. The engine view keeps what is the same whatever draws the page:
// the hooks and the order they hear things in, the load policy and its actions, the hop to the
// event loop, the "web view destroyed" rule and the failure prefixes, the blocking engine calls
// of worker threads, the cookie batch and the download reservation rule. An engine supplies a
// narrow driver below it and reports what its engine does back to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_policy.h"
#include "platform/platform.h"
#include "platform/task_queue.h"

namespace cinevo::platform {

class EngineView;

// What one engine does for its web view. The engine view makes every call on the event-loop
// thread, and only while the driver is attached.
class EngineDriver {
 public:
  EngineDriver() = default;
  EngineDriver(const EngineDriver&) = delete;
  EngineDriver& operator=(const EngineDriver&) = delete;
  virtual ~EngineDriver() = default;

  // Loads an absolute URL in the main frame (application pages arrive already resolved).
  virtual void load(const std::string& url) = 0;
  // Runs `script` in the main frame's document; its outcome is of no interest.
  virtual void run_script(const std::string& script) = 0;
  // The colour where the page draws nothing; an engine that takes fewer alphas says so here.
  virtual Status set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) = 0;
  // The main frame's URL as the engine reports it now ("" before anything).
  virtual std::string current_url() = 0;

  // The engine's asynchronous calls. `done` runs at most once, on the event-loop thread, now or
  // later; the engine view's own limit covers an engine that never answers.
  virtual void list_cookies(std::function<void(Result<std::vector<Cookie>>)> done) = 0;
  virtual void delete_cookie(const Cookie& cookie, std::function<void(Status)> done) = 0;
  virtual void clear_data(std::function<void(Status)> done) = 0;

  // The cookie writer's steps. create_cookie fails with the engine's step and cause (the view
  // adds nothing). add_cookie hands `cookie` (made by create_cookie) over; `answered` runs at
  // most once, now or later on the event-loop thread.
  virtual Result<std::unique_ptr<EngineCookie>> create_cookie(const std::string& name,
                                                              const std::string& value,
                                                              const std::string& domain,
                                                              const std::string& path) = 0;
  virtual void add_cookie(std::unique_ptr<EngineCookie> cookie,
                          std::function<void(Status)> answered) = 0;
  // Whether add_cookie's success means stored (see CookieManager::confirms_stored).
  virtual bool confirms_stored() const = 0;
  // Whether the engine can hand out its cookie writer now; its failure is the cause of
  // "cookie manager: <cause>".
  virtual Status cookie_writer_ready() { return {}; }
  // Runs `go` on the event-loop thread once the engine takes the cookie and data calls above:
  // at once where the engine is made with its view. One made asynchronously holds `go` until it
  // is up, or hands it the reason it will not be.
  virtual void when_up(std::function<void(Status)> go) { go({}); }

  // Runs the page's beforeunload; the driver reports EngineView::leave_allowed when it may go,
  // nothing when the user stays.
  virtual Status try_close() = 0;
  // Starts or stops reporting the network's availability (EngineView::network_changed), which
  // the load policy's retry needs only while one is pending.
  virtual void watch_network(bool on) = 0;
  // The program's own prompt over the page; engines without one keep the default refusal.
  virtual Status ask_user(const std::string& question, std::function<void(PromptAnswer)> answered);
};

// The file name a download is proposed under: the engine's suggestion without any folder part
// (either slash); empty when the engine has none (the hook then names it from the URL).
std::string proposed_download_name(const std::string& suggested);

// A download the engine asks about, and what the engine view answers.
struct DownloadPlan {
  bool go = false;                    // false: cancel it; no download_finished follows
  std::filesystem::path destination;  // absolute
  bool replace = false;               // the destination is the hook's own reservation
};

// The web view of every backend over its engine's driver.
class EngineView final : public WebView, public std::enable_shared_from_this<EngineView> {
 public:
  // What the program set for the view, taken from its window's configuration and the builder.
  struct Hooks {
    PageLoadHook window_page_load;  // heard first
    PageLoadHook app_page_load;     // then the builder's
    NavigationHook navigation;
    DownloadHook download;
    NewWindowHook new_window;
    CookieStoreLostHook cookie_store_lost;
  };
  // What the view needs of its application.
  struct Host {
    std::weak_ptr<App> app;
    // An application page's URL ("index.html" → "<scheme>://localhost/index.html").
    std::function<std::string(const std::string& page)> page_url;
    // Where a download goes by default.
    std::function<std::filesystem::path()> downloads_dir;
  };

  EngineView(std::shared_ptr<TaskQueue> loop, std::string label, Hooks hooks, Host host);
  ~EngineView() override;

  // --- the seam: any thread, as WebView says ---
  std::string label() const override { return label_; }
  Status navigate(const std::string& url) override;
  Status evaluate_script(const std::string& script) override;
  Status set_background_color(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                              std::uint8_t a) override;
  Result<std::vector<Cookie>> cookies() override;
  Status delete_cookie(const Cookie& cookie) override;
  Status clear_browsing_data() override;
  Status with_cookie_manager(std::function<void(Result<CookieManager*>)> fn) override;
  Status ask_user(const std::string& question, std::function<void(PromptAnswer)> answered) override;
  Status ask_to_leave(std::function<void(bool leave)> answer) override;

  // --- the backend's side: event-loop thread ---
  // The driver starts; once the window is made the first page follows with load_first_page.
  void attach(std::unique_ptr<EngineDriver> driver);
  // The window is going: the driver is destroyed and every later call fails "web view destroyed".
  void detach();
  bool attached() const { return driver_ != nullptr; }
  EngineDriver* driver() const { return driver_.get(); }
  // Asks for `url` (an application page or an absolute URL) through the load policy; the first
  // call is the window's first page.
  void load(const std::string& url);

  // --- the driver's reports: event-loop thread ---
  void load_started(const std::string& engine_url);
  void load_redirected(const std::string& engine_url);
  void load_committed(const std::string& engine_url);
  void load_finished(const std::string& engine_url);
  // True when the engine should show its own error page.
  bool load_failed(const std::string& url, LoadFailure why, bool committed);
  // Asked before a navigation's first request; `main_frame` as in Navigation. Cancel: drop it.
  Decision navigation_requested(const Navigation& navigation);
  void new_window_requested(const std::string& url);
  // A download asks where to go; `suggested` is the engine's proposed name (any folder part is
  // dropped). download_finished follows only for a plan that went ahead.
  DownloadPlan download_requested(const std::string& url, const std::string& suggested);
  void download_finished(const std::string& url, std::optional<std::filesystem::path> path,
                         bool success);
  void network_changed(bool available);
  // The content process ended; `why` completes "the page's content process <why>" on stderr.
  void content_process_gone(const std::string& why);
  // The engine lost the cookies it held in memory only.
  void cookie_store_lost();
  // The page agreed to go (after try_close); also raised by a page's own window.close().
  void leave_allowed();

 private:
  struct State;
  Status on_loop(const char* what, std::function<Status(EngineDriver&)> fn);
  template <class T>
  Result<T> engine_call(const char* what,
                        std::function<void(EngineDriver&, std::function<void(Result<T>)>)> start);
  bool apply(const LoadActions& actions);

  std::shared_ptr<TaskQueue> loop_;
  const std::string label_;
  Hooks hooks_;
  Host host_;
  // Event-loop thread only.
  std::unique_ptr<EngineDriver> driver_;
  LoadPolicy policy_;
  std::unique_ptr<State> state_;  // the retry timer, a pending leave answer, ...
};

}  // namespace cinevo::platform
