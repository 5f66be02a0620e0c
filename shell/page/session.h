// The user's session around start-up and sign-out: the persisted cookies put back into the
// engine before the service loads, and a sign-out that forgets them everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "platform/platform.h"
#include "shell/page/cookies.h"

namespace cinevo::shell::page {

// Each delay is slept before the attempt it precedes.
inline constexpr std::array<std::chrono::milliseconds, 10> kRestoreSchedule{
    std::chrono::milliseconds(50),   std::chrono::milliseconds(100),
    std::chrono::milliseconds(200),  std::chrono::milliseconds(400),
    std::chrono::milliseconds(800),  std::chrono::milliseconds(1600),
    std::chrono::milliseconds(3200), std::chrono::milliseconds(5000),
    std::chrono::milliseconds(8000), std::chrono::milliseconds(12000)};
// After a restore the engine did not confirm, before the service loads.
inline constexpr std::chrono::milliseconds kRestoreSettle{300};
inline constexpr std::chrono::seconds kCookieApplyLimit{20};
inline constexpr std::chrono::milliseconds kSignOutPause{50};
// 9999-12-31 23:59:59 UTC: the engine's dates (GLib's GDateTime for WebKit) end there, and a
// later expiry, such as one stored in milliseconds, would make it refuse the cookie.
inline constexpr std::int64_t kLatestCookieExpiry = 253402300799;

// Before restore: normalised domains, a path and URL for every cookie, a fresh lifetime for
// cookies that expired, and expiries past what the engine takes brought back to its last day.
void normalize_for_restore(std::vector<StoredCookie>& cookies,
                           std::chrono::system_clock::time_point now);
platform::SameSite same_site_from_text(std::string_view text);
// Why the stored cookie must not go into the engine (a name or value that RFC 6265's grammar
// does not allow, a control character in its domain or path), or nothing when it may.
std::optional<std::string> unfit_for_engine(const StoredCookie& cookie);

// The number of cookies the engine took, and whether its answers confirm they are stored
// (rather than only handed over).
struct AppliedCookies {
  int count = 0;
  bool confirmed = false;
};
// Writes the cookies through the engine's cookie writer on the event-loop thread; what was
// applied, or why nothing was.
Result<AppliedCookies> write_cookies(platform::App& app, platform::WebView& view,
                                     const std::vector<StoredCookie>& cookies);
// The same, as a count.
Result<int> apply_cookies(platform::App& app, platform::WebView& view,
                          const std::vector<StoredCookie>& cookies);

enum class Restored {
  nothing,      // the file gave no cookies
  confirmed,    // restored, and the engine confirmed every cookie stored
  unconfirmed,  // restored, but the engine only took the cookies in
};
// One attempt.
Result<Restored> restore_cookies(platform::App& app, platform::WebView& view);
// The start-up worker: restore on the schedule, load `home`, then poll.
void restore_and_load(const std::shared_ptr<platform::App>& app,
                      const std::shared_ptr<platform::WebView>& view, const base::Url& home);

// The engine lost its in-memory cookies while `page_url` was on show (empty: none known): a
// worker puts the persisted ones back (on the first steps of the start-up schedule), then
// loads the page again, or `home` for want of one.
void restore_after_cookie_loss(const std::shared_ptr<platform::App>& app,
                               const std::shared_ptr<platform::WebView>& view,
                               std::string page_url, const base::Url& home);

base::Status clear_persisted_session(platform::App& app, platform::WebView& view);
void sign_out(const std::shared_ptr<platform::App>& app, const base::Url& home);

}  // namespace cinevo::shell::page
