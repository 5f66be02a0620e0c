#include "platform/load_policy.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <utility>

namespace cinevo::platform {
namespace {

using Kind = LoadAction::Kind;

LoadAction act(Kind kind, std::string url = {}) { return LoadAction{kind, std::move(url), {}}; }

void append(LoadActions& out, LoadActions more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::chrono::seconds retry_delay(int attempt) {
  static constexpr int steps[] = {2, 4, 8, 16};
  if (attempt < 0) attempt = 0;
  if (attempt < static_cast<int>(std::size(steps))) return std::chrono::seconds(steps[attempt]);
  return std::chrono::seconds(30);
}

bool is_remote_url(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

std::string unavailable_fragment(const std::string& url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : url) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

LoadActions LoadPolicy::navigate(const std::string& url) {
  LoadActions out;
  cancel_retry(out);
  crashes_ = 0;  // the program asks for a page afresh (Refresh, home)
  if (first_url_.empty()) {
    first_url_ = url;
    if (first_ == FirstPage::none) first_ = FirstPage::loading;
  } else if (first_ == FirstPage::loading) {
    // The first page (the loading page) is always shown: a navigation asked for while it
    // loads follows once it is up, instead of cancelling it half-way.
    pending_ = url;
    return out;
  }
  append(out, load(url, Origin::program));
  return out;
}

bool LoadPolicy::allows_navigation(const std::string& url) const {
  constexpr std::string_view file = "file:";
  const bool is_file = url.size() >= file.size() &&
                       std::equal(file.begin(), file.end(), url.begin(), [](char a, char b) {
                         return a == std::tolower(static_cast<unsigned char>(b));
                       });
  if (!is_file) return true;
  return next_ != Origin::page && url == requested_;
}

LoadActions LoadPolicy::navigation_allowed(const std::string& url) {
  allowed_ = url;
  return {};
}

LoadActions LoadPolicy::load_started(const std::string& engine_url) {
  LoadActions out;
  // For loads the page starts, the engine keeps reporting the committed URL until the new
  // one commits; the target is then the navigation that was just let through.
  const std::string url = (next_ != Origin::page || allowed_.empty()) ? engine_url : allowed_;
  const Origin previous = current_;
  current_ = std::exchange(next_, Origin::page);
  requested_.clear();
  allowed_.clear();
  // A link followed from the unavailable page (its Reload) gives the page a fresh run.
  if (previous == Origin::unavailable && current_ == Origin::page) crashes_ = 0;
  if (current_ != Origin::unavailable && !url.empty()) page_url_ = url;
  failed_before_commit_ = false;
  // A new navigation replaces the pending retry; the retry's own load and the first page
  // shown again meanwhile keep it.
  if (current_ == Origin::page || current_ == Origin::program) cancel_retry(out);
  // Only the top-level frame's loads are reported here, so the navigation just let through
  // is now known to be the main frame's.
  if (!url.empty()) out.push_back(act(Kind::main_frame_navigation, url));
  out.push_back(act(Kind::page_load_started, url));
  return out;
}

LoadActions LoadPolicy::load_committed(const std::string& engine_url) {
  if (!engine_url.empty() && engine_url != "about:blank") committed_any_ = true;
  if (current_ != Origin::unavailable) committed_url_ = engine_url;
  LoadActions out;
  // The first page is on show from its commit; the rest of its load (its paint, its finish)
  // goes on while the held navigation's request is under way, as the engine keeps showing
  // the committed page until the next one commits.
  if (committed_any_) first_page_done(out);
  return out;
}

LoadActions LoadPolicy::load_redirected(const std::string& engine_url) {
  if (engine_url.empty()) return {};
  if (current_ != Origin::unavailable) page_url_ = engine_url;
  return {act(Kind::main_frame_navigation, engine_url)};
}

LoadActions LoadPolicy::load_finished(const std::string& engine_url) {
  LoadActions out;
  if (failed_before_commit_) {
    // Nothing new was shown: the page from before the failed load is still there.
    failed_before_commit_ = false;
    first_page_done(out);
    return out;
  }
  // The first page shown again, or the page on show loaded again after its content process
  // ended, leave the retry of the page that failed going.
  if (current_ != Origin::first_page && current_ != Origin::crash_reload) cancel_retry(out);
  // A program load asked for and not started yet: what finished is the page committed before,
  // though the engine already reports the URL asked for.
  const bool asked = next_ != Origin::page && !requested_.empty() && !committed_url_.empty();
  out.push_back(act(Kind::page_load_finished, asked ? committed_url_ : engine_url));
  first_page_done(out);
  return out;
}

LoadActions LoadPolicy::load_failed(const std::string& url, LoadFailure why, bool committed) {
  LoadActions out;
  if (!committed) {
    failed_before_commit_ = true;
    page_url_ = committed_url_;  // what stays on show
  }
  // Stopped loads and navigations that turned into downloads leave the page as it is.
  if (why == LoadFailure::stopped) return out;
  if (is_remote_url(url) && why != LoadFailure::policy) {
    // No engine error page: the current page (the loading page at start-up) stays, and the
    // load is tried again when the network comes back or on the backoff timer.
    schedule_retry(url, out);
    // The remote load replaced the first page before anything committed, which would leave
    // a blank window: the first page comes back while the retries go on. When the first page
    // is the failed page itself, showing it again would only fail again at once, and again.
    if (!committed_any_ && url != first_url_) out.push_back(act(Kind::show_first_page_later));
    return out;
  }
  failed_before_commit_ = false;  // the engine's error page will finish
  out.push_back(act(Kind::show_error_page, url));
  return out;
}

LoadActions LoadPolicy::network_changed(bool available) {
  LoadActions out;
  if (available && retry_ == Retry::waiting) {
    out.push_back(act(Kind::cancel_retry_timer));
    retry_now(out);
  }
  return out;
}

LoadActions LoadPolicy::retry_due() {
  LoadActions out;
  if (retry_ == Retry::waiting) retry_now(out);
  return out;
}

LoadActions LoadPolicy::first_page_due() {
  if (first_url_.empty()) return {};
  return load(first_url_, Origin::first_page);
}

LoadActions LoadPolicy::content_process_gone(std::chrono::milliseconds now) {
  if (crashes_ > 0 && now - last_crash_ >= crash_run_window) crashes_ = 0;
  last_crash_ = now;
  failed_before_commit_ = false;
  const std::string url = !page_url_.empty() ? page_url_ : first_url_;
  if (url.empty()) return {};
  if (crashes_ < max_crash_reloads) {
    ++crashes_;
    return load(url, Origin::crash_reload);
  }
  // Loading it again only ends the same way: the window says so, with a way to try again.
  next_ = Origin::unavailable;
  return {act(Kind::show_unavailable_page, url)};
}

LoadActions LoadPolicy::stop() {
  LoadActions out;
  cancel_retry(out);
  pending_.clear();
  return out;
}

LoadActions LoadPolicy::load(const std::string& url, Origin origin) {
  next_ = origin;
  requested_ = url;
  return {act(Kind::load, url)};
}

void LoadPolicy::first_page_done(LoadActions& out) {
  if (first_ == FirstPage::shown) return;
  first_ = FirstPage::shown;
  if (!pending_.empty()) append(out, navigate(std::exchange(pending_, {})));
}

void LoadPolicy::schedule_retry(const std::string& url, LoadActions& out) {
  if (retry_url_ != url) {
    cancel_retry(out);
    retry_url_ = url;
    retry_attempt_ = 0;
  } else if (retry_ == Retry::waiting) {
    return;
  } else if (retry_attempt_ < 1000) {
    ++retry_attempt_;
  }
  retry_ = Retry::waiting;
  out.push_back(LoadAction{Kind::start_retry_timer, {}, retry_delay(retry_attempt_)});
}

void LoadPolicy::cancel_retry(LoadActions& out) {
  if (retry_ == Retry::waiting) out.push_back(act(Kind::cancel_retry_timer));
  retry_ = Retry::none;
  retry_url_.clear();
  retry_attempt_ = 0;
}

void LoadPolicy::retry_now(LoadActions& out) {
  retry_ = Retry::loading;
  append(out, load(retry_url_, Origin::retry));
}

}  // namespace cinevo::platform
