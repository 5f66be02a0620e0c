// The service's sign-in, kept from one run to the next: the tracked cookies captured from the
// engine into cookies.json, and when that happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace cinevo::shell::page {

using base::Result;

inline constexpr const char* kCookieFile = "cookies.json";
// Session cookies, and cookies put back after they expired, live this long.
inline constexpr std::int64_t kCookieLifetimeSeconds = 15552000;  // 180 days
inline constexpr std::chrono::seconds kPollInterval{5};
// A cookie is at most about 4 KiB and a site keeps a few hundred at most, so a file of the
// four tracked domains' cookies stays well under this; a larger one is no file of ours, and
// refusing it at once keeps every poll from reading it whole.
inline constexpr std::uint64_t kCookieFileLimit = 4 << 20;
// Temporary files of the cookie writes: "cookies.tmp.<pid>.<n>" beside cookies.json.
inline constexpr const char* kCookieTempPrefix = "cookies.tmp.";

struct StoredCookie {
  std::string url;
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = true;
  bool http_only = false;
  std::int64_t expiration_date = 0;
  std::string same_site = "lax";

  bool operator==(const StoredCookie&) const = default;
};

// Shared by every persist, restore and sign-out of one application.
struct CookieState {
  // Serialises the compare, the write and the remembering of what was written.
  std::mutex signature_lock;
  std::string last_signature;
  // Counts sign-outs: a capture taken before one is stale, even if it is written after it.
  std::uint64_t session_generation = 0;
  // Set while restored cookies are applied or the session is cleared: a capture then would
  // see a half-written set.
  std::atomic<bool> write_suspended{false};
};
CookieState& cookie_state(platform::App& app);

bool is_sign_in_cookie(std::string_view name);
std::string normalize_cookie_domain(std::string_view domain);
// Whole seconds since 1970 of `now` plus the cookie lifetime (the lifetime itself before 1970).
std::int64_t fresh_expiry(std::chrono::system_clock::time_point now);

Result<std::vector<StoredCookie>> capture_cookies(platform::WebView& view);
Result<bool> has_sign_in_cookie(platform::WebView& view);
bool holds_sign_in_cookie(const std::vector<StoredCookie>& cookies);

// Names, domains and values only: path, flags, expiry and order do not count as a change.
std::string cookie_signature(const std::vector<StoredCookie>& cookies);

// The file's written form: pretty-printed, keys in record order, no trailing newline.
std::string cookies_to_text(const std::vector<StoredCookie>& cookies);
// Nothing for text that is not a list of complete records, and for an empty list.
std::optional<std::vector<StoredCookie>> cookies_from_text(std::string_view text);
// Nothing, too, for a file that is not a regular file of ours or is larger than the limit; the
// read never waits for a writer.
std::optional<std::vector<StoredCookie>> load_cookie_file(const std::filesystem::path& path);
Result<std::filesystem::path> cookie_file_path(platform::App& app);

// Writes the file durably (a temporary file of its own, flushed, renamed over it); errors are
// "write tmp: …" or "rename: …".
base::Status write_cookie_file(const std::filesystem::path& path, std::string_view text,
                               int process_id);

base::Status persist_cookies(platform::App& app, platform::WebView& view);

// Removes the temporary files that cookie writes killed before their rename left in `dir`
// (they hold the sign-in). Takes the signature lock, under which every write runs.
void remove_cookie_temporaries(platform::App& app, const std::filesystem::path& dir);
// At start: the data folder made the user's alone (0700) and cookies.json too (0600), a line
// on stderr for either that belongs to someone else; then the stale temporary files removed.
void secure_data_folder(platform::App& app);

// Persists the main window's cookies, if there is a main window; failures go to stderr.
void persist_main_window(platform::App& app);
// Started by the page-load hook when a tracked page finished loading.
void start_save_on_sign_in(const std::shared_ptr<platform::App>& app,
                           const std::shared_ptr<platform::WebView>& view);
// Persists every poll interval until the application quits.
void start_cookie_poll(const std::shared_ptr<platform::App>& app,
                       const std::shared_ptr<platform::WebView>& view);
void poll_cookies(platform::App& app, platform::WebView& view);

}  // namespace cinevo::shell::page
