// The simulated engine: an engine driver under the shared engine view, whose loads, cookies,
// prompts and downloads the test drives, and the test's handle on it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/engine_view.h"
#include "platform/fake/fake_failures.h"
#include "platform/load_policy.h"
#include "platform/platform.h"

namespace cinevo::platform::fake {

class FakeApp;

class FakeEngine;

// The window's web view as the fake hands it out: the shared engine view over the simulated
// engine (FakeEngine), with the fake's recorders and failure switches in front of it. The hooks
// hear of this object, so a test can find its way back from any WebView the program was given.
class FakeWebView : public WebView, public std::enable_shared_from_this<FakeWebView> {
 public:
  FakeWebView(FakeApp& app, std::string label, const WindowConfig& config);
  FakeWebView(const FakeWebView&) = delete;
  FakeWebView& operator=(const FakeWebView&) = delete;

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

  // Makes the engine view and its driver; the window's first page follows with load_first_page.
  void attach(std::weak_ptr<App> app);
  // Starts loading the window's first page on the event loop.
  void load_first_page(const std::string& url);
  const std::shared_ptr<EngineView>& engine_view() const { return engine_; }

  // --- test side ---
  // Loads run through the same engine view as the real backends: the window's first page is
  // loaded when the window is created, program navigations wait until it is up, and a page
  // that cannot be reached for want of network keeps the current page and is retried on the
  // fake's driven clock. Event-loop thread (the test's) only, like the engine.
  //
  // A page-initiated navigation: asks the navigation hook, then loads.
  Decision simulate_navigation(const std::string& url);
  // By default a load runs through at once (started, committed, finished). Held, each load
  // stays under way after its start until the test finishes or fails it.
  void hold_loads(bool on);
  // The URL of the load under way, if any.
  std::optional<std::string> loading();
  // Commits and finishes the load under way; false without one.
  bool finish_load();
  // The load under way fails, before its commit or (`committed`) after it; false without one.
  // Whether the engine's error page shows is the load policy's answer.
  bool fail_load(LoadFailure why, bool committed = false);
  // Without network, a load of an http(s) page fails at once before its commit. A change is
  // reported as the engine's network monitor reports it.
  void set_network(bool available);
  // Whether a retry waits for its time (the engine watches the network meanwhile).
  bool retry_pending() const { return watching_network_; }
  // Pages the engine's error page was shown for, in order.
  std::vector<std::string> error_pages();
  // Every main-frame load that started, by target URL, in order (retries included).
  std::vector<std::string> started_loads();
  // The engine's content process ends (killed, crashed): the load under way, if any, goes with
  // it, and the load policy hears of it at the fake's elapsed time.
  void simulate_content_process_gone();
  // The part of the engine that keeps cookies ends and another takes over: the cookies with no
  // expiry (kept in memory only) are gone, and the cookie-store-lost hook hears of it.
  void simulate_network_process_gone();
  // The pages the program's unavailable page was shown for, in order.
  std::vector<std::string> unavailable_pages();
  // A sub-frame's navigation: asks the navigation hook only.
  Decision simulate_frame_navigation(const std::string& url);
  void simulate_new_window(const std::string& url);
  // A page's permission request, as the engine hands it to the permission hook (event-loop
  // thread). The returned value is the engine's answer once there is one.
  std::shared_ptr<std::optional<bool>> simulate_permission_request(PermissionRequest request);
  // The program's prompt on show, if any, and the user answering it.
  std::optional<std::string> prompt();
  bool answer_prompt(PromptAnswer answer);
  int prompts_shown();
  // Runs the download hook for a request. Like the real engine, a destination that exists
  // without being the hook's reservation is refused: the download then finishes at once as
  // failed, without a path, and `refused` is set.
  struct DownloadAnswer {
    Decision decision = Decision::allow;
    std::filesystem::path destination;
    bool reserved = false;
    bool refused = false;
  };
  DownloadAnswer simulate_download(const std::string& url, const std::filesystem::path& proposed);
  void simulate_download_finished(const std::string& url, std::optional<std::filesystem::path> path,
                                  bool success);

  // The page's zoom, as the real backends keep it: each committed page takes the level the
  // program keeps for it, and a zoom command steps it and tells the program.
  double zoom();
  void zoom_by(PageCommand command);

  // The page's beforeunload handler: with it on, ask_to_leave shows its prompt and waits for
  // the user's answer; without it the page answers leave at once (on the loop thread, inside
  // the call).
  void set_leave_prompt(bool on);
  int leave_prompts();  // prompts shown so far
  // The user answers the prompt on show; false when none is.
  bool answer_leave_prompt(bool leave);

  std::string current_url();
  std::vector<std::string> navigations();  // every navigate() target, in order
  std::vector<std::string> scripts();      // every evaluated script, in order
  std::vector<Cookie> jar();
  void set_jar(std::vector<Cookie> cookies);
  // Runs `then` once, on the caller's thread, after the next cookie list has been taken and
  // before it is answered: what the engine does in between.
  void after_next_cookie_list(std::function<void()> then) {
    std::lock_guard lock(mutex_);
    after_cookie_list_ = std::move(then);
  }
  void refuse_cookie(const std::string& name);  // the engine refuses to store it
  // Whether the cookie writer's answers confirm a store (as WebKit's do) or only a hand-over
  // (as WebView2's do); not confirming unless told.
  void set_confirms_stored(bool on) {
    std::lock_guard lock(mutex_);
    confirms_stored_ = on;
  }
  int clear_count();
  // The window is gone: the engine view lets its driver go (event-loop thread).
  void mark_destroyed();
  const std::vector<UserScript>& user_scripts() const { return config_scripts_; }
  FailSwitches& failures() { return failures_; }

 private:
  friend class FakeEngine;
  // The engine's part of a load: the navigation is asked about, then the load begins.
  void engine_load(const std::string& url);
  // The load starts, the engine reporting `engine_url` (the target for program loads, the
  // page on show for the page's own).
  void begin_load(const std::string& url, const std::string& engine_url);
  // The engine view, while the driver is attached (event-loop thread).
  EngineView* engine();

  FakeApp& app_;
  std::string label_;
  WindowConfig config_;
  std::vector<UserScript> config_scripts_;
  PermissionHook on_permission_;
  std::optional<std::string> prompt_;  // event-loop thread only, as the prompt below
  std::function<void(PromptAnswer)> prompt_answered_;
  int prompts_shown_ = 0;
  std::function<double(const std::string&)> zoom_for_page_;
  std::function<void(const std::string&, double)> on_zoom_;
  std::shared_ptr<EngineView> engine_;

  std::mutex mutex_;
  std::string current_url_;
  double zoom_ = 1.0;
  std::vector<std::string> navigations_;
  std::vector<std::string> scripts_;
  std::vector<Cookie> jar_;
  std::set<std::string> refused_;
  bool confirms_stored_ = false;
  int clears_ = 0;
  std::function<void()> after_cookie_list_;
  std::vector<std::string> error_pages_;
  std::vector<std::string> started_loads_;
  std::vector<std::string> unavailable_pages_;
  FailSwitches failures_;
  bool leave_prompt_ = false;
  int leave_prompts_ = 0;
  bool leave_pending_ = false;  // the page's prompt is on show

  // Event-loop thread only.
  std::optional<std::string> loading_;
  bool hold_ = false;
  bool network_ = true;
  bool watching_network_ = false;
  // What the download hook made of the last request.
  struct Asked {
    Decision decision = Decision::allow;
    std::filesystem::path destination;
    bool reserved = false;
  } asked_;
};

}  // namespace cinevo::platform::fake
