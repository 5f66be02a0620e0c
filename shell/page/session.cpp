#include "shell/page/session.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/files.h"
#include "shell/page/domains.h"
#include "shell/page/home_url.h"
#include "shell/page/permissions.h"
#include "shell/page/regional.h"
#include "tray/state/settings.h"
#include "tray/window_state.h"

namespace cinevo::shell::page {
namespace {

// Clears the suspension flag however the guarded steps end.
class Suspension {
 public:
  // This is a flag and not a count, so guards must not be nested: the inner one would clear it for
  // the outer one.
  explicit Suspension(CookieState& state) : state_(state) { state_.write_suspended.store(true); }
  ~Suspension() { state_.write_suspended.store(false); }
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;

 private:
  CookieState& state_;
};

std::string bare_domain(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  return std::string(domain);
}

// Prepares one cookie step by step; the failure text names the step and the cookie.
Result<std::unique_ptr<platform::EngineCookie>> prepare_one(platform::CookieManager& manager,
                                                           const StoredCookie& c) {
  // Passes success through and otherwise puts the step and cookie name before the error. The
  // cookie's value stays out of the text, which may reach the log.
  auto step = [&](const char* name, const base::Status& st) -> base::Status {
    if (st) return {};
    return base::fail(std::string(name) + " " + c.name, st.error());
  };
  auto created = manager.create_cookie(c.name, c.value, c.domain, c.path);
  if (!created) return base::fail(step("CreateCookie", base::fail(created.error())).error());
  if (!*created)
    return base::fail(step("CreateCookie", base::fail("the engine returned no cookie")).error());
  auto& cookie = **created;
  if (auto st = step("SetExpires", cookie.set_expires(static_cast<double>(c.expiration_date))); !st)
    return base::fail(st.error());
  if (auto st = step("SetIsHttpOnly", cookie.set_http_only(c.http_only)); !st)
    return base::fail(st.error());
  if (auto st = step("SetIsSecure", cookie.set_secure(c.secure)); !st) return base::fail(st.error());
  if (auto st = step("SetSameSite", cookie.set_same_site(same_site_from_text(c.same_site))); !st)
    return base::fail(st.error());
  return std::move(*created);
}

// One cookie of a batch: its name, and the failure of a step before the engine's add.
struct Written {
  std::string name;
  // Empty means that the cookie was handed to the engine and will use up one of its answers.
  std::optional<std::string> step_error;
};

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// cookie-name is an HTTP token: visible ASCII but the separators.
bool valid_cookie_name(std::string_view name) {
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return std::all_of(name.begin(), name.end(), [&](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && separators.find(ch) == std::string_view::npos;
  });
}

// cookie-value is cookie-octets, bare or inside one pair of double quotes: visible ASCII but
// the double quote, comma, semicolon and backslash.
bool valid_cookie_value(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
           (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
  });
}

bool valid_attribute(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) {
    return is_control(static_cast<unsigned char>(ch)) || ch == ';';
  });
}

struct ApplyReply {
  std::mutex mutex;
  std::optional<Result<AppliedCookies>> result;
  base::OneShot<bool> done;
};

// The text of a cookie writer that could not be had. An engine that gets its writer in steps
// (the web view, its newer interface, its cookie manager) names the step that failed; the seam's
// own "cookie manager: " goes, and any other cause is the cookie manager's.
std::string cookie_writer_failure(std::string error) {
  constexpr std::string_view seam = "cookie manager: ";
  if (error.starts_with(seam)) error.erase(0, seam.size());
  for (std::string_view step : {"CoreWebView2: ", "ICoreWebView2_2: ", "CookieManager: "}) {
    if (error.starts_with(step)) return error;
  }
  return "CookieManager: " + error;
}

}  // namespace

platform::SameSite same_site_from_text(std::string_view text) {
  if (text == "none" || text == "no_restriction") return platform::SameSite::none;
  if (text == "strict") return platform::SameSite::strict;
  // Empty and unknown text ends up here as well. The comparison is case-sensitive, so "None" also
  // gives lax.
  return platform::SameSite::lax;
}

std::optional<std::string> unfit_for_engine(const StoredCookie& c) {
  // An empty name is skipped by the writer itself.
  if (!valid_cookie_name(c.name)) return "its name holds a character no cookie name may carry";
  if (!valid_cookie_value(c.value)) return "its value holds a character no cookie value may carry";
  if (!valid_attribute(c.domain) || !valid_attribute(c.path))
    return "its domain or path holds a control character";
  return std::nullopt;
}

void normalize_for_restore(std::vector<StoredCookie>& cookies,
                           std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (auto& c : cookies) {
    c.domain = normalize_cookie_domain(c.domain);
    if (c.path.empty()) c.path = "/";
    if (c.url.empty()) c.url = "https://" + bare_domain(c.domain) + c.path;
    const bool expired = seconds < 0 ? c.expiration_date <= 0 : c.expiration_date <= seconds;
    if (expired) c.expiration_date = fresh_expiry(now);
    c.expiration_date = std::min(c.expiration_date, kLatestCookieExpiry);
  }
}

Result<AppliedCookies> write_cookies(platform::App& app, platform::WebView& view,
                                     const std::vector<StoredCookie>& cookies) {
  auto reply = std::make_shared<ApplyReply>();
  auto answer = [reply](Result<AppliedCookies> r) {
    {
      std::lock_guard lock(reply->mutex);
      reply->result = std::move(r);
    }
    reply->done.send(true);
  };
  auto handed = view.with_cookie_manager(
      [answer, cookies](Result<platform::CookieManager*> manager) {
        if (!manager) return answer(base::fail(cookie_writer_failure(manager.error())));
        // Every cookie is handed to the engine first; the answers come back together.
        auto written = std::make_shared<std::vector<Written>>();
        for (const auto& c : cookies) {
          if (c.name.empty() || c.domain.empty()) continue;
          auto prepared = prepare_one(**manager, c);
          if (!prepared) {
            written->push_back({c.name, prepared.error()});
            continue;
          }
          written->push_back({c.name, std::nullopt});
          (*manager)->add_or_update(std::move(*prepared));
        }
        const bool confirms = (*manager)->confirms_stored();
        (*manager)->when_done([answer, written, confirms](std::vector<base::Status> added) {
          int applied = 0;
          std::vector<std::string> failures;
          std::size_t next = 0;
          for (const auto& w : *written) {
            if (w.step_error) {
              failures.push_back(*w.step_error);
              continue;
            }
            const base::Status st =
                next < added.size() ? added[next++] : base::fail("the engine gave no answer");
            if (st)
              ++applied;
            else
              failures.push_back(base::fail("AddOrUpdateCookie " + w.name, st.error()).value());
          }
          if (applied > 0) {
            if (!failures.empty())
              std::cerr << "[cookies] webview2 applied " << applied << ", " << failures.size()
                        << " failed (e.g. " << failures.front() << ")\n";
            return answer(AppliedCookies{.count = applied, .confirmed = confirms});
          }
          if (failures.empty()) return answer(base::fail("no cookies to apply"));
          std::string joined;
          for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
          answer(base::fail(joined));
        });
      });
  if (!handed) return base::fail("cookie writer hand-off", handed.error());
  if (!app.wait_for(reply->done, kCookieApplyLimit))
    return base::fail("cookie set wait", "no answer from the event loop in time");
  std::lock_guard lock(reply->mutex);
  return std::move(*reply->result);
}

Result<int> apply_cookies(platform::App& app, platform::WebView& view,
                          const std::vector<StoredCookie>& cookies) {
  auto applied = write_cookies(app, view, cookies);
  if (!applied) return base::fail(applied.error());
  return applied->count;
}

Result<Restored> restore_cookies(platform::App& app, platform::WebView& view) {
  auto path = cookie_file_path(app);
  if (!path) return base::fail(path.error());
  auto stored = load_cookie_file(*path);
  if (!stored) return Restored::nothing;
  normalize_for_restore(*stored, app.now());
  // Only the service's cookies ever go into the engine, whatever the file says.
  std::erase_if(*stored, [](const StoredCookie& c) { return !is_tracked_domain(c.domain); });
  // Nothing that a Set-Cookie header could not carry: a CR LF in a value would reach the
  // service as a request header of its own. The rest is restored.
  std::size_t index = 0;
  std::erase_if(*stored, [&](const StoredCookie& c) {
    ++index;
    const auto why = unfit_for_engine(c);
    if (!why) return false;
    // The name is only written when it is fit to read; the value never is.
    const std::string who =
        valid_cookie_name(c.name) ? c.name : "stored cookie " + std::to_string(index);
    std::cerr << "[cookies] restore skipped " << who << ": " << *why << '\n';
    return true;
  });
  const bool sign_in = holds_sign_in_cookie(*stored);

  auto& state = cookie_state(app);
  Result<AppliedCookies> applied = AppliedCookies{};
  {
    Suspension suspended(state);
    applied = write_cookies(app, view, *stored);
  }
  if (!applied) return base::fail(applied.error());
  {
    std::lock_guard lock(state.signature_lock);
    state.last_signature = cookie_signature(*stored);
  }
  if (sign_in) {
    auto present = has_sign_in_cookie(view);
    if (!present) return base::fail("auth check after restore", present.error());
    if (!*present) return base::fail("auth cookies missing in webview after restore");
  }
  std::cerr << "[cookies] applied " << applied->count << " cookies from disk\n";
  return applied->confirmed ? Restored::confirmed : Restored::unconfirmed;
}

void restore_and_load(const std::shared_ptr<platform::App>& app,
                      const std::shared_ptr<platform::WebView>& view, const base::Url& home) {
  secure_data_folder(*app);
  for (const auto delay : kRestoreSchedule) {
    app->sleep(delay);
    auto restored = restore_cookies(*app, *view);
    if (!restored) {
      std::cerr << "[cookies] restore retry: " << restored.error() << '\n';
      continue;
    }
    if (*restored != Restored::nothing) {
      std::cerr << "[cookies] restored persisted Halden cookies\n";
      // An engine that confirmed every store has the cookies in place for the first request.
      if (*restored == Restored::unconfirmed) app->sleep(kRestoreSettle);
    } else {
      std::cerr << "[cookies] no persisted cookies\n";
    }
    break;
  }
  if (auto st = view->navigate(home.text()); !st)
    std::cerr << "[cookies] navigate after restore: " << st.error() << '\n';
  start_cookie_poll(app, view);
}

void restore_after_cookie_loss(const std::shared_ptr<platform::App>& app,
                               const std::shared_ptr<platform::WebView>& view,
                               std::string page_url, const base::Url& home) {
  const std::string target = page_url.empty() ? home.text() : std::move(page_url);
  auto work = [app, view, target] {
    // The same steps as at start-up, fewer of them: the engine is already running.
    for (std::size_t i = 0; i < 4; ++i) {
      app->sleep(kRestoreSchedule[i]);
      auto restored = restore_cookies(*app, *view);
      if (!restored) {
        std::cerr << "[cookies] restore after the engine's loss: " << restored.error() << '\n';
        continue;
      }
      if (*restored == Restored::nothing) {
        std::cerr << "[cookies] no persisted cookies to put back\n";
        break;
      }
      std::cerr << "[cookies] restored persisted Halden cookies after the engine lost its own\n";
      if (*restored == Restored::unconfirmed) app->sleep(kRestoreSettle);
      break;
    }
    if (auto st = view->navigate(target); !st)
      std::cerr << "[cookies] navigate after restore: " << st.error() << '\n';
  };
  if (auto st = app->spawn(std::nullopt, work); !st)
    std::cerr << "[cookies] restore after the engine's loss: " << st.error() << '\n';
}

base::Status clear_persisted_session(platform::App& app, platform::WebView& view) {
  auto& state = cookie_state(app);
  Suspension suspended(state);
  if (auto engine = view.cookies()) {
    for (const auto& c : *engine) {
      if (c.domain.empty()) continue;
      std::string_view d = c.domain;
      if (d.starts_with('.')) d.remove_prefix(1);
      if (!is_tracked_domain(d)) continue;
      if (auto st = view.delete_cookie(c); !st)
        std::cerr << "[cookies] delete failed: " << st.error() << '\n';
    }
  }
  if (auto st = view.clear_browsing_data(); !st)
    std::cerr << "[cookies] clear browsing data: " << st.error() << '\n';

  auto path = cookie_file_path(app);
  if (!path) return base::fail(path.error());
  if (auto st = base::create_dirs(path->parent_path()); !st) return base::fail("mkdir", st.error());
  std::lock_guard lock(state.signature_lock);
  ++state.session_generation;
  // A write killed before its rename kept the session in its temporary file.
  (void)base::remove_temporaries(path->parent_path(), kCookieTempPrefix);
  if (auto st = write_cookie_file(*path, "[]", app.process_id()); !st)
    return base::fail("write cookies.json", st.error());
  state.last_signature.clear();
  return {};
}

void sign_out(const std::shared_ptr<platform::App>& app, const base::Url& home) {
  auto window = app->get_window(kMainWindowLabel);
  auto view = window ? window->webview() : nullptr;
  if (!view) return;
  if (auto st = clear_persisted_session(*app, *view); !st)
    std::cerr << "[cookies] sign out: " << st.error() << '\n';
  clear_host_preference(*app);
  if (auto st = forget_permissions(*app); !st)
    std::cerr << "[permissions] sign out: " << st.error() << '\n';
  tray::remove_settings_temporaries(*app);
  app->sleep(kSignOutPause);
  if (auto st = view->navigate(home.text()); !st)
    std::cerr << "[cookies] navigate after sign out: " << st.error() << '\n';
  tray::show_main_window(app);
}

}  // namespace cinevo::shell::page
