// What a web view does with its main-frame loads, whatever the engine: the window's first page
// is always shown before anything the program asks for, and a page that cannot be reached for
// want of network leaves the current page on show and is tried again. Each backend reports the
// engine's load events here and carries out the actions that come back; the policy itself
// never touches an engine or a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cinevo::platform {

// Pause before retrying a main-frame load that failed for want of network: 2, 4, 8, 16 s,
// then every 30 s. `attempt` counts the retries already made (0 for the first).
std::chrono::seconds retry_delay(int attempt);

// Whether a failed load of `url` is one the policy retries (http and https only).
bool is_remote_url(const std::string& url);

// Why a main-frame load failed, as the backend sorts the engine's error.
enum class LoadFailure {
  stopped,  // cancelled, cut short by a policy change, or turned into a download
  policy,   // refused by the engine's policy (content it will not show, ...)
  error,    // anything else: no network, no such host, refused connection, TLS, ...
};

// How many times in a row a page whose content process ended is loaded again before the
// window says it could not be shown; and how long after an end the next one no longer counts
// as in a row.
inline constexpr int max_crash_reloads = 3;
inline constexpr std::chrono::milliseconds crash_run_window{60000};

// The program's own page that says a page could not be shown, served among its pages; it finds
// the page to offer again in its fragment: unavailable_page + "#" + unavailable_fragment(url).
inline constexpr char unavailable_page[] = "unavailable.html";
std::string unavailable_fragment(const std::string& url);

// One step for the backend, carried out in the order given.
struct LoadAction {
  enum class Kind {
    load,                   // load `url` in the main frame now
    start_retry_timer,      // (re)arm the one retry timer: retry_due() after `delay`
    cancel_retry_timer,     // disarm it
    page_load_started,      // deliver a page-load started event for `url` to the hooks
    page_load_finished,     // deliver a page-load finished event for `url`
    main_frame_navigation,  // report Navigation{url, true} to the navigation hook
    show_first_page_later,  // call first_page_due() on a later turn of the event loop
    show_error_page,        // answer to load_failed: let the engine show its error page
    show_unavailable_page,  // load the program's page saying `url` could not be shown
  };
  Kind kind;
  std::string url;
  std::chrono::milliseconds delay{0};

  bool operator==(const LoadAction&) const = default;
};
using LoadActions = std::vector<LoadAction>;

// The load state of one web view. Every input is an event; every output is the list of actions
// it causes. Not thread-safe: the backend calls it on its event-loop thread.
class LoadPolicy {
 public:
  // The program asks for `url` (already an absolute URL). The first such request is the
  // window's first page.
  LoadActions navigate(const std::string& url);
  // Whether the engine may go ahead with a navigation to `url` (any frame), asked before the
  // navigation hook. A file: URL is shown only when the program itself asked for it: a file
  // dropped outside a page's drop zone makes the engine open it in place of the application.
  bool allows_navigation(const std::string& url) const;
  // The navigation hook let a navigation to `url` through (any frame).
  LoadActions navigation_allowed(const std::string& url);
  // Main-frame load events; `engine_url` is the URL the engine reports at that moment (for a
  // load the page started, the engine still reports the committed page at its start).
  LoadActions load_started(const std::string& engine_url);
  LoadActions load_committed(const std::string& engine_url);
  LoadActions load_redirected(const std::string& engine_url);
  LoadActions load_finished(const std::string& engine_url);
  // The main-frame load of `url` failed, before its commit or (`committed`) after it. Without
  // show_error_page among the actions the current page stays on show.
  LoadActions load_failed(const std::string& url, LoadFailure why, bool committed);
  LoadActions network_changed(bool available);
  LoadActions retry_due();
  LoadActions first_page_due();
  // The engine's content process for this view ended (killed, crashed, out of memory): the
  // page on show is gone and nothing more comes of it. `now` is any monotonic reading.
  LoadActions content_process_gone(std::chrono::milliseconds now);
  // The web view goes away: nothing more will happen.
  LoadActions stop();

 private:
  // Who started a main-frame load, which decides what its events mean for the retry.
  enum class Origin {
    page,          // the page itself (a link, a script): started at the allowed navigation
    program,       // navigate()
    retry,         // the retry timer or the network coming back: keeps the retry going
    first_page,    // the first page shown again after a failure: keeps the retry going
    crash_reload,  // the page on show loaded again after its content process ended
    unavailable,   // the page that says the page could not be shown
  };
  // The state of the retry of one failed URL.
  enum class Retry {
    none,
    waiting,  // the timer is armed
    loading,  // the retry's own load is asked for or under way
  };
  // Where the window's first page is.
  enum class FirstPage {
    none,     // nothing asked for yet
    loading,  // asked for and not finished: program navigations wait
    shown,
  };

  LoadActions load(const std::string& url, Origin origin);
  void first_page_done(LoadActions& out);
  void schedule_retry(const std::string& url, LoadActions& out);
  void cancel_retry(LoadActions& out);
  void retry_now(LoadActions& out);

  FirstPage first_ = FirstPage::none;
  std::string first_url_;
  std::string pending_;                // a navigation asked for while the first page loads
  Origin next_ = Origin::page;         // of the next main-frame load to start
  Origin current_ = Origin::page;      // of the last one started
  std::string allowed_;                // target of the last navigation let through
  std::string requested_;              // target of the program's last load, until it starts
  bool failed_before_commit_ = false;  // the load under way failed: its finish shows nothing
  bool committed_any_ = false;         // a document other than about:blank has been committed
  std::string committed_url_;          // of the last document committed
  std::string page_url_;               // the page meant to be on show (never the unavailable one)
  int crashes_ = 0;                    // content process ends in a row
  std::chrono::milliseconds last_crash_{0};
  Retry retry_ = Retry::none;
  std::string retry_url_;
  int retry_attempt_ = 0;
};

}  // namespace cinevo::platform
