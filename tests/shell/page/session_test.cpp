#include "shell/page/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <numeric>

#include "base/files.h"
#include "shell/page/regional.h"
#include "tests/shell/fixture.h"
#include "tests/shell/page/cookie_fixture.h"
#include "tests/support/watchdog.h"

namespace cinevo::shell::page {
namespace {

using namespace std::chrono_literals;
using platform::fake::Delay;
using test::engine_cookie;

// Wall time of the fake clock, in seconds since 1970. The default expiry in stored() is later, at
// 2000000000, so a cookie counts as expired only where a test asks for it.
constexpr std::int64_t kNow = 1800000000;
const std::string kHome = "https://www.haldencloud.example/";

std::string stored_text(const std::vector<StoredCookie>& cookies) {
  return cookies_to_text(cookies);
}

// The url and path are left empty on purpose, so that the restore has to fill them in.
StoredCookie stored(std::string name, std::string value, std::string domain,
                    std::int64_t expiry = 2000000000, std::string same_site = "lax") {
  return StoredCookie{.url = "",
                      .name = std::move(name),
                      .value = std::move(value),
                      .domain = std::move(domain),
                      .path = "",
                      .secure = true,
                      .http_only = true,
                      .expiration_date = expiry,
                      .same_site = std::move(same_site)};
}

// Sleeps of different threads stay mixed here, in the order they were recorded; restore_delays()
// picks out one thread.
std::vector<std::chrono::milliseconds> durations(const std::vector<Delay>& delays) {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& d : delays) out.push_back(d.duration);
  return out;
}

// The restore worker's sleeps: those of the thread whose first sleep is the schedule's first.
std::vector<std::chrono::milliseconds> restore_delays(const std::vector<Delay>& delays) {
  // Threads are told apart by id once the first match has picked one. For example, thread A
  // sleeping 5000, B 50, A 5000 and B 300 ms gives 50 and 300. With no match the result is empty.
  std::optional<std::thread::id> worker;
  std::vector<std::chrono::milliseconds> out;
  for (const auto& d : delays) {
    if (!worker && d.duration == kRestoreSchedule[0]) worker = d.id;
    if (worker && d.id == *worker) out.push_back(d.duration);
  }
  return out;
}

// The whole shell on the fake backend with a cookies.json written before start-up; stderr is
// captured from before the start.
class Session : public test::ShellTest {
 protected:
  void TearDown() override {
    test::ShellTest::TearDown();
    if (capturing_) (void)stderr_text();
  }
  void start_with(std::optional<std::string> file,
                  std::string_view start_url = build::start_url) {
    file_ = std::move(file);
    ::testing::internal::CaptureStderr();
    capturing_ = true;
    ASSERT_TRUE(start({"cinevo"}, start_url));
  }
  void before_start() override {
    app_->set_clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    if (prepare_) app_->on_web_view_created(prepare_);
    if (file_) {
      ASSERT_TRUE(base::create_dirs(data_dir()));
      ASSERT_TRUE(base::write_file(data_dir() / "cookies.json", *file_));
    }
    if (arrange_) arrange_();
  }
  std::string stderr_text() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
  }
  // Home is asked for, and its load and what that load starts have run.
  bool home_loaded() {
    return app_->run_until([&] { return !main_view()->navigations().empty(); }) &&
           app_->run_until_idle();
  }
  // The poll has slept `n` times: every cycle before the last has run its persist.
  bool polled(int n) {
    return app_->run_until([&] {
      const auto d = durations(app_->delays());
      return std::count(d.begin(), d.end(), std::chrono::milliseconds(5000)) >= n + 1;
    });
  }
  std::filesystem::path cookie_file() { return data_dir() / "cookies.json"; }

  std::optional<std::string> file_;
  bool capturing_ = false;
  std::function<void(platform::fake::FakeWebView&)> prepare_;
  std::function<void()> arrange_;  // runs before start-up, after the file is written
};

TEST_F(Session, NoFileOrAnEmptyListMeansOneAttemptThenHome) {
  // The round without a file has to come first, since the second round writes one.
  for (std::optional<std::string> file : {std::optional<std::string>(), std::optional<std::string>("[]")}) {
    SCOPED_TRACE(file.value_or("no file"));
    start_with(file);
    ASSERT_TRUE(home_loaded());
    ASSERT_TRUE(polled(1));
    EXPECT_EQ(main_view()->navigations(), std::vector<std::string>{kHome});
    // One attempt, no settle pause; then the poll runs.
    EXPECT_EQ(restore_delays(app_->delays()), std::vector<std::chrono::milliseconds>{50ms});
    const auto err = stderr_text();
    EXPECT_NE(err.find("[cookies] no persisted cookies\n"), std::string::npos) << err;
    // Having nothing to restore ends the work and is not a failure, so the rest of the schedule is
    // skipped.
    EXPECT_EQ(err.find("restore retry"), std::string::npos) << err;
    TearDown();
  }
}

TEST_F(Session, RestoredCookiesAreInTheEngineBeforeHomeLoads) {
  const auto expired = kNow - 365 * 86400;
  // Each cookie tries one rule: an expired date, a same-site word in the wrong case, and a site
  // that is not tracked.
  start_with(stored_text({stored("X-HALDEN-SESSION-TOKEN", "tok", "haldencloud.example", expired),
                          stored("pref", "dark", "www.haldencloud.example", 2000000000, "Strict"),
                          stored("ad", "x", "tracker.example")}));
  ASSERT_TRUE(home_loaded());
  const auto jar = main_view()->jar();
  ASSERT_EQ(jar.size(), 2u);  // a cookie of another site never enters the engine
  EXPECT_EQ(jar[0].domain, ".haldencloud.example");
  EXPECT_EQ(jar[0].path, "/");
  // 180 days are 180 * 86400 = 15552000 seconds, counted from now and not from the old expiry.
  EXPECT_EQ(jar[0].expires, kNow + 15552000);  // expired last year: a fresh 180 days
  EXPECT_EQ(jar[1].same_site, platform::SameSite::lax);  // "Strict" is not "strict"
  EXPECT_EQ(jar[1].expires, 2000000000);
  // A settle pause before the service loads.
  EXPECT_EQ(restore_delays(app_->delays()), (std::vector<std::chrono::milliseconds>{50ms, 300ms}));
  EXPECT_EQ(app_->waits().front(), 20000ms);
  const auto err = stderr_text();
  EXPECT_NE(err.find("[cookies] applied 2 cookies from disk\n[cookies] restored persisted Halden "
                     "cookies\n"),
            std::string::npos)
      << err;
  // The search is case-sensitive, so the upper-case TOKEN in a logged cookie name would not match;
  // only the value would.
  EXPECT_EQ(err.find("tok"), std::string::npos) << "a cookie value reached the log";
}

TEST_F(Session, TheSettlePauseFollowsOnlyARestoreTheEngineDidNotConfirm) {
  struct Case {
    const char* engine;
    bool confirms;
    std::vector<std::chrono::milliseconds> delays;  // the restore worker's sleeps
  };
  const Case cases[] = {
      {"confirms each stored cookie (WebKit)", true, {50ms}},
      {"only takes the cookies in (WebView2)", false, {50ms, 300ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    prepare_ = [&](platform::fake::FakeWebView& v) { v.set_confirms_stored(c.confirms); };
    start_with(stored_text({stored("X-HALDEN-SESSION-TOKEN", "tok", "haldencloud.example")}));
    ASSERT_TRUE(home_loaded());
    EXPECT_EQ(restore_delays(app_->delays()), c.delays);
    // Home is asked for the moment the worker's sleeps are over, with the cookie in the engine.
    EXPECT_EQ(app_->elapsed(), std::accumulate(c.delays.begin(), c.delays.end(), 0ms));
    EXPECT_EQ(main_view()->navigations(), std::vector<std::string>{kHome});
    ASSERT_EQ(main_view()->jar().size(), 1u);
    ASSERT_TRUE(polled(1));
    const auto err = stderr_text();
    EXPECT_NE(err.find("[cookies] applied 1 cookies from disk\n[cookies] restored persisted "
                       "Halden cookies\n"),
              std::string::npos)
        << err;
    TearDown();
  }
}

TEST_F(Session, TheFirstPollAfterARestoreWritesNothing) {
  // Not the program's written form: any write would change the text.
  const std::string compact =
      R"([{"name":"X-HALDEN-SESSION-TOKEN","value":"tok","domain":".haldencloud.example",)"
      R"("path":"/","secure":true,"httpOnly":true,"expirationDate":2000000000,"sameSite":"lax"}])";
  start_with(compact);
  ASSERT_TRUE(home_loaded());
  ASSERT_TRUE(polled(2));
  EXPECT_EQ(*base::read_file(cookie_file()), compact);
}

TEST_F(Session, AttemptsThatFailAreRetriedOnTheScheduleThenHomeLoadsAnyway) {
  // Neither cookie can be applied: one has no name, the other no value and no domain. The list is
  // not empty, though, so each attempt fails where "[]" would have ended the restore.
  start_with(stored_text({stored("", "x", "haldencloud.example"), stored("y", "", "")}));
  ASSERT_TRUE(home_loaded());
  EXPECT_EQ(restore_delays(app_->delays()),
            std::vector<std::chrono::milliseconds>(kRestoreSchedule.begin(), kRestoreSchedule.end()));
  // Home loads the moment the last attempt has failed.
  EXPECT_EQ(app_->elapsed(),
            std::accumulate(kRestoreSchedule.begin(), kRestoreSchedule.end(), 0ms));
  EXPECT_EQ(main_view()->navigations(), std::vector<std::string>{kHome});
  const auto err = stderr_text();
  size_t retries = 0;
  const std::string line = "[cookies] restore retry: no cookies to apply\n";
  // The search goes on one character past the last match, so no line is counted twice.
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++retries;
  EXPECT_EQ(retries, 10u) << err;
}

TEST_F(Session, ARefusedSignInCookieFailsTheAttempt) {
  // The engine takes "pref" but refuses the sign-in cookie.
  prepare_ = [](platform::fake::FakeWebView& v) { v.refuse_cookie("X-HALDEN-SESSION-TOKEN"); };
  // "pref" gets in, yet the attempt as a whole fails because a sign-in cookie is missing from the
  // engine afterwards. The log first sums up the cookies with one failure as the example, then
  // gives the reason for the retry.
  start_with(stored_text({stored("X-HALDEN-SESSION-TOKEN", "t", "haldencloud.example"),
                          stored("pref", "dark", "www.haldencloud.example")}));
  ASSERT_TRUE(home_loaded());
  const auto err = stderr_text();
  EXPECT_NE(err.find("[cookies] webview2 applied 1, 1 failed (e.g. AddOrUpdateCookie "
                     "X-HALDEN-SESSION-TOKEN: the cookie was refused)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[cookies] restore retry: auth cookies missing in webview after restore\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("restored persisted"), std::string::npos) << err;
}

TEST_F(Session, FailuresNameTheStepAndTheCookie) {
  struct Case {
    const char* fail;  // a fake operation that fails
    const char* text;  // the retry line's error
    const char* error = nullptr;  // the failure's own text, when not the default
  };
  const Case cases[] = {
      {"create_cookie", "CreateCookie pref: injected failure"},
      {"set_expires", "SetExpires pref: injected failure"},
      {"set_http_only", "SetIsHttpOnly pref: injected failure"},
      {"set_secure", "SetIsSecure pref: injected failure"},
      {"set_same_site", "SetSameSite pref: injected failure"},
      {"add_or_update", "AddOrUpdateCookie pref: injected failure"},
      {"cookie_manager", "CookieManager: injected failure"},
      {"with_cookie_manager", "cookie writer hand-off: injected failure"},
      // An engine that gets its writer in steps names the step; the seam's prefix goes.
      {"cookie_manager", "CoreWebView2: no controller", "cookie manager: CoreWebView2: no controller"},
      {"cookie_manager", "ICoreWebView2_2: E_NOINTERFACE", "ICoreWebView2_2: E_NOINTERFACE"},
      {"cookie_manager", "CookieManager: web view destroyed", "cookie manager: web view destroyed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    prepare_ = [&](platform::fake::FakeWebView& v) {
      if (c.error)
        v.failures().fail(c.fail, c.error);
      else
        v.failures().fail(c.fail);
    };
    start_with(stored_text({stored("pref", "dark", "www.haldencloud.example")}));
    ASSERT_TRUE(home_loaded());
    const auto err = stderr_text();
    EXPECT_NE(err.find(std::string("[cookies] restore retry: ") + c.text + "\n"),
              std::string::npos)
        << err;
    TearDown();
  }
}

// Stored cookies that a Set-Cookie header could not carry never reach the engine; the others
// of the same file are restored.
TEST_F(Session, StoredCookiesTheCookieGrammarForbidsAreSkippedAndTheRestRestored) {
  using namespace std::string_literals;
  struct Case {
    StoredCookie cookie;
    const char* line;  // the skip line's end, or nullptr: restored
  };
  const Case cases[] = {
      {stored("inject", "a\r\nX-Injected: 1", "haldencloud.example"),
       "inject: its value holds a character no cookie value may carry"},
      {stored("lf", "a\nb", "haldencloud.example"), "lf: its value holds"},
      {stored("nul", "a\0b"s, "haldencloud.example"), "nul: its value holds"},
      {stored("space", "a b", "haldencloud.example"), "space: its value holds"},
      {stored("semicolon", "a;b=c", "haldencloud.example"), "semicolon: its value holds"},
      {stored("comma", "a,b", "haldencloud.example"), "comma: its value holds"},
      {stored("backslash", "a\\b", "haldencloud.example"), "backslash: its value holds"},
      {stored("utf8", "caf\xC3\xA9", "haldencloud.example"), "utf8: its value holds"},
      {stored("a\r\nb", "v", "haldencloud.example"),
       "stored cookie 9: its name holds a character no cookie name may carry"},
      {stored("a=b", "v", "haldencloud.example"), "stored cookie 10: its name holds"},
      {stored("sp ace", "v", "haldencloud.example"), "stored cookie 11: its name holds"},
      {stored("dom", "v", "a\r\nb.haldencloud.example"),
       "dom: its domain or path holds a control character"},
      {stored("quoted", "\"abc\"", "haldencloud.example"), nullptr},
      {stored("X-HALDEN-SESSION-TOKEN", "tok.EN-_=~!#$%&'()*+/:<>?@[]^`{|}", "haldencloud.example"),
       nullptr},
      {stored("empty", "", "www.haldencloud.example"), nullptr},
  };
  std::vector<StoredCookie> file;
  std::vector<std::string> restored;
  for (const auto& c : cases) {
    file.push_back(c.cookie);
    if (!c.line) restored.push_back(c.cookie.name);
  }
  auto with_path = file;
  with_path.push_back(stored("pathcr", "v", "haldencloud.example"));
  with_path.back().path = "/\r\nX: 1";
  start_with(stored_text(with_path));
  ASSERT_TRUE(home_loaded());
  std::vector<std::string> jar;
  for (const auto& c : main_view()->jar()) jar.push_back(c.name);
  EXPECT_EQ(jar, restored);
  const auto err = stderr_text();
  for (const auto& c : cases) {
    if (!c.line) continue;
    EXPECT_NE(err.find(std::string("[cookies] restore skipped ") + c.line), std::string::npos)
        << c.line << "\n" << err;
  }
  EXPECT_NE(err.find("[cookies] restore skipped pathcr: its domain or path holds a control "
                     "character\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[cookies] restored persisted Halden cookies\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("X-Injected"), std::string::npos) << "a cookie value reached the log";
  EXPECT_EQ(err.find("restore retry"), std::string::npos) << err;
}

// The engine takes no date past the year 9999; a stored expiry beyond it (one in
// milliseconds) is brought back to that day instead of failing every attempt.
TEST_F(Session, ExpiriesPastWhatTheEngineTakesAreClamped) {
  struct Case {
    std::int64_t stored, restored;
  };
  const Case cases[] = {
      {1800000000000, kLatestCookieExpiry},        // milliseconds
      {INT64_MAX, kLatestCookieExpiry},
      {kLatestCookieExpiry + 1, kLatestCookieExpiry},
      {kLatestCookieExpiry, kLatestCookieExpiry},
      {2000000000, 2000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    start_with(stored_text({stored("X-HALDEN-SESSION-TOKEN", "t", "haldencloud.example", c.stored)}));
    ASSERT_TRUE(home_loaded());
    const auto jar = main_view()->jar();
    ASSERT_EQ(jar.size(), 1u);
    EXPECT_EQ(jar[0].expires, c.restored);
    EXPECT_EQ(restore_delays(app_->delays()),
              (std::vector<std::chrono::milliseconds>{50ms, 300ms}));  // the first attempt
    const auto err = stderr_text();
    EXPECT_NE(err.find("[cookies] restored persisted Halden cookies\n"), std::string::npos) << err;
    TearDown();
  }
}

// Whatever sits at cookies.json that is no cookie file of ours counts as no cookies: the start
// neither waits on it nor reads it whole, nor restores what another user planted.
TEST_F(Session, WhatIsNoCookieFileOfOursMeansNoPersistedCookies) {
  test::Watchdog watchdog(std::chrono::seconds(60));  // a read that waits on a FIFO ends the run
  const std::string sign_in =
      stored_text({stored("X-HALDEN-SESSION-TOKEN", "planted", "haldencloud.example")});
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool restored;
  };
  std::vector<Case> cases = {
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a FIFO that a writer holds open",
       [](const auto& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         ASSERT_GE(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), 0);
       },
       false},
      {"a sparse 1 GiB file",
       [](const auto& p) {
         ASSERT_TRUE(base::write_file(p, ""));
         ASSERT_EQ(::truncate(p.c_str(), off_t(1) << 30), 0);
       },
       false},
      {"sign-in cookies padded to the limit",
       [&](const auto& p) {
         ASSERT_TRUE(base::write_file(p, sign_in + std::string(kCookieFileLimit - sign_in.size(), ' ')));
       },
       true},
      {"sign-in cookies padded past the limit",
       [&](const auto& p) {
         ASSERT_TRUE(
             base::write_file(p, sign_in + std::string(kCookieFileLimit - sign_in.size() + 1, ' ')));
       },
       false},
  };
  if (::geteuid() == 0)
    cases.push_back({"planted by another user",
                     [&](const auto& p) {
                       ASSERT_TRUE(base::write_file(p, sign_in));
                       ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
                     },
                     false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrange_ = [&] {
      ASSERT_TRUE(base::create_dirs(data_dir()));
      c.make(cookie_file());
    };
    start_with(std::nullopt);
    ASSERT_TRUE(home_loaded());
    ASSERT_TRUE(polled(2));  // the polls go on over it
    EXPECT_EQ(main_view()->jar().size(), c.restored ? 1u : 0u);
    const auto err = stderr_text();
    EXPECT_NE(err.find(c.restored ? "[cookies] restored persisted Halden cookies\n"
                                  : "[cookies] no persisted cookies\n"),
              std::string::npos)
        << err;
    TearDown();
    std::error_code ec;
    std::filesystem::remove(cookie_file(), ec);
  }
}

// At start the folder and the file that hold the sign-in are made the user's alone, or named
// on stderr when they belong to someone else; what killed writes left behind goes, at start and
// at sign-out.
TEST_F(Session, TheSignInIsKeptPrivateAtStartAndSignOut) {
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const auto stale = data_dir() / "cookies.tmp.999.3";
  arrange_ = [&] {
    ASSERT_EQ(::chmod(data_dir().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(cookie_file().c_str(), 0644), 0);
    ASSERT_TRUE(base::write_file(stale, "[{\"name\": \"X-HALDEN-SESSION-TOKEN\"}]"));
    ASSERT_TRUE(base::write_file(data_dir() / "cookies.tmp.notes", "keep"));
  };
  start_with(stored_text({stored("X-HALDEN-SESSION-TOKEN", "t", "haldencloud.example")}));
  ASSERT_TRUE(home_loaded());
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(cookie_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "cookies.tmp.notes"));
  EXPECT_EQ(main_view()->jar().size(), 1u);

  // Left during the run (writes killed in another copy of the program): Sign Out removes them.
  ASSERT_TRUE(base::write_file(stale, "tokens"));
  ASSERT_TRUE(base::write_file(data_dir() / "settings.json.tmp.998", "{}"));
  tray::hide_now(*app_);
  tray()->choose("extra:sign-out");
  ASSERT_TRUE(app_->run_until([&] { return main_window()->state().visible; }));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "settings.json.tmp.998"));
  EXPECT_EQ(*base::read_file(cookie_file()), "[]");
  (void)stderr_text();
  TearDown();

  if (::geteuid() != 0) return;  // only root can give a file to another user
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> give;  // gives one away, answers which
    const char* line;
  };
  const Case cases[] = {
      {"the file", [&] { return cookie_file(); }, "[cookies] cookie file: "},
      {"the folder", [&] { return data_dir(); }, "[cookies] data folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path given;
    arrange_ = [&] {
      given = c.give();
      ASSERT_EQ(::chmod(given.c_str(), 0755), 0);
      ASSERT_EQ(::chown(given.c_str(), 4242, 4242), 0);
    };
    start_with(stored_text({stored("X-HALDEN-SESSION-TOKEN", "t", "haldencloud.example")}));
    ASSERT_TRUE(home_loaded());
    EXPECT_EQ(mode_of(given), 0755u);  // not ours to change
    const auto err = stderr_text();
    EXPECT_NE(err.find(c.line + given.string() + ": belongs to another user (uid 4242)\n"),
              std::string::npos)
        << err;
    TearDown();
    ASSERT_EQ(::chown(given.c_str(), 0, 0), 0);
  }
}

TEST_F(Session, SignOutForgetsTheSessionEverywhereAndGoesHome) {
  start_with(stored_text({stored("X-HALDEN-SESSION-TOKEN", "t", "haldencloud.example")}));
  ASSERT_TRUE(home_loaded());
  // Replaces the jar with two tracked cookies, one from each region, and one of another site.
  // Deleting the tracked ones leaves the third, which only clearing the whole engine removes.
  main_view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "t", ".haldencloud.example"),
                        engine_cookie("cn", "c", "www.halden.example.cn"),
                        engine_cookie("other", "o", "tracker.example")});
  // Has to follow the first load, because loading home stores home's own host and would overwrite
  // this value.
  save_host_preference(*app_, "www.haldencloud.example.cn");
  tray::hide_now(*app_);

  tray()->choose("extra:sign-out");
  // Showing the window is the sign-out's last step.
  ASSERT_TRUE(app_->run_until([&] { return main_window()->state().visible; }));
  // The tracked cookies are deleted one by one, then the engine's data is cleared as a whole.
  EXPECT_TRUE(main_view()->jar().empty());
  EXPECT_EQ(main_view()->clear_count(), 1);
  EXPECT_EQ(*base::read_file(cookie_file()), "[]");
  // The China preference is gone; loading home stored home's own host again.
  const auto settings = nlohmann::json::parse(*base::read_file(data_dir() / "settings.json"));
  EXPECT_EQ(settings["quillHost"], "www.haldencloud.example");
  EXPECT_EQ(main_view()->navigations().back(), kHome);
  EXPECT_TRUE(main_window()->state().visible);
  const auto d = app_->delays();
  EXPECT_TRUE(std::any_of(d.begin(), d.end(), [](const Delay& x) { return x.duration == 50ms; }));

  // The engine no longer has the old cookies, and the file holds none: polls write nothing back.
  main_view()->set_jar({});
  ASSERT_TRUE(polled(3));
  EXPECT_EQ(*base::read_file(cookie_file()), "[]");
}

TEST_F(Session, ExitAndQuitSaveTheSignIn) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "exit");
    // The clock stands still from here to the exit, so the poll cannot save first; an
    // untracked home saves nothing on load.
    start_with(std::nullopt, "https://unrelated.example/");
    ASSERT_TRUE(home_loaded());
    // The WEBAUTH name is saved here, where other tests use the SESSION one.
    main_view()->set_jar({engine_cookie("X-HALDEN-WEBAUTH-TOKEN", "w", "haldencloud.example")});
    const auto asked = app_->elapsed();
    if (quit)
      tray()->choose("quit");
    else
      ASSERT_TRUE(app_->exit(0));
    ASSERT_TRUE(app_->run_until([&] { return app_->ended(); }));
    // No time has passed on the fake clock, so the save belongs to the exit itself and not to a
    // poll.
    EXPECT_EQ(app_->elapsed(), asked);
    auto saved = load_cookie_file(cookie_file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->front().name, "X-HALDEN-WEBAUTH-TOKEN");
    TearDown();
    // start_with(std::nullopt) leaves an existing file alone, so the first round's save would
    // otherwise be restored in the second.
    std::filesystem::remove(cookie_file());
  }
}

TEST_F(Session, ATrackedPageThatFinishesLoadingSavesTheSignIn) {
  start_with(std::nullopt);
  ASSERT_TRUE(home_loaded());
  // The cookie enters the jar after home's load has run, so that load cannot be the one that saves
  // it.
  main_view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "s", "haldencloud.example")});
  main_view()->simulate_navigation("https://www.haldencloud.example/signed-in");
  ASSERT_TRUE(app_->run_until([&] { return base::exists(cookie_file()); }));
  EXPECT_EQ(load_cookie_file(cookie_file())->front().value, "s");
}

TEST_F(Session, AnEndedContentProcessBringsThePageBackAndThePollGoesOnSaving) {
  start_with(std::nullopt);
  ASSERT_TRUE(home_loaded());
  auto view = main_view();
  auto home_loads = [&] {
    const auto loads = view->started_loads();
    return std::count(loads.begin(), loads.end(), kHome);
  };
  auto polls = [&] {
    const auto d = durations(app_->delays());
    return static_cast<int>(std::count(d.begin(), d.end(), std::chrono::milliseconds(5000)));
  };
  const auto before = home_loads();
  // Three in a row, each brought back by itself, the poll saving what changed in between.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    view->simulate_content_process_gone();
    ASSERT_TRUE(app_->run_until_idle());
    EXPECT_EQ(home_loads(), before + round);
    EXPECT_EQ(view->current_url(), kHome);
    const std::string value = "s" + std::to_string(round);
    view->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", value, "haldencloud.example")});
    ASSERT_TRUE(polled(polls()));
    auto saved = load_cookie_file(cookie_file());
    ASSERT_TRUE(saved && !saved->empty());
    EXPECT_EQ(saved->front().value, value);
  }
  EXPECT_TRUE(view->unavailable_pages().empty());

  // The fourth: the window says the page could not be shown, and offers it again.
  view->simulate_content_process_gone();
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_EQ(home_loads(), before + 3);
  EXPECT_EQ(view->unavailable_pages(), std::vector<std::string>{kHome});
  EXPECT_EQ(view->current_url(), "unavailable.html#https%3A%2F%2Fwww.haldencloud.example%2F");

  // Its Reload is a fresh run.
  view->simulate_navigation(kHome);
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_EQ(view->current_url(), kHome);
  view->simulate_content_process_gone();
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_EQ(home_loads(), before + 5);
  EXPECT_EQ(view->current_url(), kHome);
  EXPECT_EQ(view->unavailable_pages().size(), 1u);
}

TEST_F(Session, TheEnginesLostSessionCookiesArePutBackBeforeThePageLoadsAgain) {
  const struct {
    const char* name;
    bool signed_in;
    const char* line;
  } cases[] = {
      {"signed in", true, "[cookies] restored persisted Halden cookies after the engine lost its own\n"},
      {"signed out", false, "[cookies] no persisted cookies to put back\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(std::nullopt);
    ASSERT_TRUE(home_loaded());
    auto view = main_view();
    const std::string page = "https://www.haldencloud.example/files";
    view->simulate_navigation(page);
    ASSERT_TRUE(app_->run_until_idle());
    if (c.signed_in) {
      // The service's session cookie has no expiry: the engine holds it in memory only.
      view->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "tok", "haldencloud.example", "/",
                                   std::nullopt),
                     engine_cookie("X-HALDEN-WEBAUTH-TOKEN", "w", "haldencloud.example")});
      ASSERT_TRUE(app_->run_until([&] { return base::exists(cookie_file()); }));  // the poll
    }
    const auto asked = view->navigations().size();
    view->simulate_network_process_gone();
    ASSERT_TRUE(app_->run_until([&] { return view->navigations().size() > asked; }));
    ASSERT_TRUE(app_->run_until_idle());
    // The page on show is the one loaded again, once the cookies are back in the engine.
    EXPECT_EQ(view->navigations().back(), page);
    EXPECT_EQ(view->current_url(), page);
    const auto jar = view->jar();
    const bool session_back = std::any_of(jar.begin(), jar.end(), [](const platform::Cookie& k) {
      return k.name == "X-HALDEN-SESSION-TOKEN" && k.value == "tok";
    });
    EXPECT_EQ(session_back, c.signed_in);
    const auto err = stderr_text();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    TearDown();
    std::filesystem::remove(cookie_file());
  }
}

TEST(SameSiteText, OnlyTheExactWordsMapToNoneAndStrict) {
  EXPECT_EQ(same_site_from_text("none"), platform::SameSite::none);
  EXPECT_EQ(same_site_from_text("no_restriction"), platform::SameSite::none);
  EXPECT_EQ(same_site_from_text("strict"), platform::SameSite::strict);
  // The match is exact, letter case included, and every other text falls back to lax, empty text
  // too.
  for (const char* lax : {"lax", "Strict", "NONE", "", "unspecified"})
    EXPECT_EQ(same_site_from_text(lax), platform::SameSite::lax) << lax;
}

TEST(RestoreNormalisation, FillsPathAndUrlAndRenewsExpiredCookies) {
  // The two dates sit on either side of the limit: an expiry equal to now is expired, one second
  // later is not. The first domain is put in lower case and given a leading dot, while the URL
  // made from it has no dot.
  std::vector<StoredCookie> list{stored("a", "1", "HaldenCloud.Example", kNow),
                                 stored("b", "2", "www.haldencloud.example", kNow + 1)};
  list[1].url = "https://kept.example/x";
  normalize_for_restore(list, std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  EXPECT_EQ(list[0].domain, ".haldencloud.example");
  EXPECT_EQ(list[0].path, "/");
  EXPECT_EQ(list[0].url, "https://haldencloud.example/");
  EXPECT_EQ(list[0].expiration_date, kNow + 15552000);  // not later than now: renewed
  EXPECT_EQ(list[1].url, "https://kept.example/x");
  EXPECT_EQ(list[1].expiration_date, kNow + 1);
  // A clock before 1970 renews what is not positive, to the lifetime itself.
  std::vector<StoredCookie> early{stored("a", "1", "haldencloud.example", 0),
                                  stored("b", "1", "haldencloud.example", 1)};
  // At -10 an expiry of 0 still lies in the future, yet it is renewed. The new date counts from 0,
  // giving 15552000 and not 15551990.
  normalize_for_restore(early, std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  EXPECT_EQ(early[0].expiration_date, 15552000);
  EXPECT_EQ(early[1].expiration_date, 1);
}

}  // namespace
}  // namespace cinevo::shell::page
