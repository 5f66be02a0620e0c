#include "shell/page/cookies.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "shell/page/session.h"
#include "tests/shell/page/cookie_fixture.h"

namespace cinevo::shell::page {
namespace {

using namespace std::chrono_literals;
using test::CookieTest;
using test::engine_cookie;

constexpr std::int64_t kNow = 1800000000;

TEST(CookieNames, SignInNamesAreMatchedWithoutRegardToCase) {
  EXPECT_TRUE(is_sign_in_cookie("X-HALDEN-SESSION-TOKEN"));
  EXPECT_TRUE(is_sign_in_cookie("x-halden-webauth-token"));
  EXPECT_FALSE(is_sign_in_cookie("X-HALDEN-SESSION-TOKEN2"));
  EXPECT_FALSE(is_sign_in_cookie(""));
}

TEST(CookieDomain, ApexDomainsGetADotAndHostsStayAsTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"haldencloud.example", ".haldencloud.example"},
      {"  HaldenCloud.Example ", ".haldencloud.example"},
      {".WWW.HaldenCloud.Example", ".www.haldencloud.example"},
      {"www.haldencloud.example", "www.haldencloud.example"},
      {"halden.example.cn", ".halden.example.cn"},
      {"Other.Example", "Other.Example"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_cookie_domain(in), out) << in;
}

TEST(CookieSignature, OnlyNamesDomainsAndValuesCount) {
  StoredCookie a{.name = "a", .value = "1", .domain = ".haldencloud.example", .path = "/"};
  StoredCookie b{.name = "b", .value = "2", .domain = "www.haldencloud.example", .path = "/"};
  const auto base = cookie_signature({a, b});
  EXPECT_EQ(base, std::string("a\n.haldencloud.example\n1") + '\0' + "b\nwww.haldencloud.example\n2");
  EXPECT_EQ(cookie_signature({b, a}), base);
  auto moved = a;
  moved.path = "/x";
  moved.expiration_date = 5;
  moved.secure = !moved.secure;
  EXPECT_EQ(cookie_signature({moved, b}), base);
  auto changed = a;
  changed.value = "9";
  EXPECT_NE(cookie_signature({changed, b}), base);
  EXPECT_EQ(cookie_signature({}), "");
}

TEST(CookieFile, WrittenFormIsExact) {
  EXPECT_EQ(cookies_to_text({}), "[]");
  StoredCookie c{.url = "https://haldencloud.example/",
                 .name = "X-HALDEN-SESSION-TOKEN",
                 .value = "v\"1",
                 .domain = ".haldencloud.example",
                 .path = "/",
                 .secure = true,
                 .http_only = false,
                 .expiration_date = -5,
                 .same_site = "no_restriction"};
  EXPECT_EQ(cookies_to_text({c}),
            "[\n  {\n    \"url\": \"https://haldencloud.example/\",\n"
            "    \"name\": \"X-HALDEN-SESSION-TOKEN\",\n    \"value\": \"v\\\"1\",\n"
            "    \"domain\": \".haldencloud.example\",\n    \"path\": \"/\",\n"
            "    \"secure\": true,\n    \"httpOnly\": false,\n    \"expirationDate\": -5,\n"
            "    \"sameSite\": \"no_restriction\"\n  }\n]");
  EXPECT_EQ(cookies_from_text(cookies_to_text({c})), std::vector<StoredCookie>{c});
}

TEST(CookieFile, ReadingRejectsWhatIsNotAListOfCompleteRecords) {
  const std::string full =
      R"({"url":"https://h/","name":"n","value":"v","domain":"d","path":"/","secure":true,)"
      R"("httpOnly":false,"expirationDate":1,"sameSite":"lax","extra":[1,2]})";
  const std::string no_url =
      R"({"name":"n","value":"v","domain":"d","path":"/","secure":true,)"
      R"("httpOnly":false,"expirationDate":1,"sameSite":"lax"})";
  const std::string no_same_site =
      R"({"name":"n","value":"v","domain":"d","path":"/","secure":true,)"
      R"("httpOnly":false,"expirationDate":1})";
  const std::string text_expiry =
      R"({"name":"n","value":"v","domain":"d","path":"/","secure":true,)"
      R"("httpOnly":false,"expirationDate":"1","sameSite":"lax"})";
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"[" + full + "]", true},
      {"[" + no_url + "]", true},
      {"[" + full + "," + no_same_site + "]", false},
      {"[" + text_expiry + "]", false},
      {"[]", false},
      {"{}", false},
      {"[" + full, false},
      {"", false},
      // Nested far deeper than any record: malformed, and reading it must not crash.
      {std::string(400000, '[') + std::string(400000, ']'), false},
      {"[" + std::string(300, '[') + std::string(300, ']') + "]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cookies_from_text(c.text).has_value(), c.read) << c.text.substr(0, 80);
  EXPECT_EQ(cookies_from_text("[" + no_url + "]")->front().url, "");
}

TEST_F(CookieTest, CaptureKeepsTheServiceCookiesInTheirStoredForm) {
  app_->set_clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  auto session = engine_cookie("X-HALDEN-SESSION-TOKEN", "s", "haldencloud.example", "",
                               std::nullopt);
  session.secure.reset();
  session.http_only.reset();
  session.same_site.reset();
  auto strict = engine_cookie("pref", "p", ".www.haldencloud.example", "/app");
  strict.same_site = platform::SameSite::strict;
  auto none = engine_cookie("cdn", "c", "static.halden.example.cn");
  none.same_site = platform::SameSite::none;
  view()->set_jar({session, strict, none, engine_cookie("ad", "x", ".tracker.example"),
                   engine_cookie("nodomain", "x", "")});

  auto captured = on_worker([&] { return capture_cookies(*view()); });
  ASSERT_TRUE(captured) << captured.error();
  ASSERT_EQ(captured->size(), 3u);
  const auto& s = (*captured)[0];
  EXPECT_EQ(s.domain, ".haldencloud.example");  // host-only on the apex
  EXPECT_EQ(s.path, "/");
  EXPECT_EQ(s.url, "https://haldencloud.example/");
  EXPECT_EQ(s.expiration_date, kNow + 15552000);  // a session cookie lives 180 days
  EXPECT_TRUE(s.secure);
  EXPECT_FALSE(s.http_only);
  EXPECT_EQ(s.same_site, "lax");
  EXPECT_EQ((*captured)[1].domain, "www.haldencloud.example");  // one leading dot removed
  EXPECT_EQ((*captured)[1].url, "https://www.haldencloud.example/app");
  EXPECT_EQ((*captured)[1].same_site, "strict");
  EXPECT_EQ((*captured)[1].expiration_date, 2000000000);
  EXPECT_EQ((*captured)[2].domain, "static.halden.example.cn");
  EXPECT_EQ((*captured)[2].same_site, "no_restriction");

  view()->failures().fail("cookies", "engine gone");
  auto failed = on_worker([&] { return capture_cookies(*view()); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cookie list: engine gone");
}

TEST_F(CookieTest, PersistWritesOnlyWhenNamesDomainsOrValuesChange) {
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "s1", "haldencloud.example"),
                   engine_cookie("ad", "x", "tracker.example")});
  ASSERT_TRUE(persist());
  auto stored = load_cookie_file(file());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);  // other sites are never written
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A marker shows whether the next persist writes.
  ASSERT_TRUE(base::write_file(file(), "marker"));
  ASSERT_TRUE(persist());
  EXPECT_EQ(*base::read_file(file()), "marker");
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "s1", "haldencloud.example", "/p",
                                 2100000000)});
  ASSERT_TRUE(persist());
  EXPECT_EQ(*base::read_file(file()), "marker");  // path and expiry alone are no change
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "s2", "haldencloud.example")});
  ASSERT_TRUE(persist());
  EXPECT_EQ(load_cookie_file(file())->front().value, "s2");
  EXPECT_TRUE(std::filesystem::directory_iterator(dir()) != std::filesystem::directory_iterator());
  for (const auto& e : std::filesystem::directory_iterator(dir()))
    EXPECT_EQ(e.path().filename().string().find("cookies.tmp"), std::string::npos) << e.path();
}

TEST_F(CookieTest, ASignedInFileIsNeverReplacedByASignedOutSet) {
  view()->set_jar({engine_cookie("X-HALDEN-WEBAUTH-TOKEN", "w", "haldencloud.example")});
  ASSERT_TRUE(persist());
  // The service's own sign-out page removed the sign-in; other cookies changed too.
  view()->set_jar({engine_cookie("pref", "dark", "www.haldencloud.example")});
  ASSERT_TRUE(persist());
  EXPECT_EQ(load_cookie_file(file())->front().name, "X-HALDEN-WEBAUTH-TOKEN");
}

TEST_F(CookieTest, WhileSuspendedNothingIsReadOrWritten) {
  view()->failures().fail("cookies");
  cookie_state(*app_).write_suspended = true;
  EXPECT_TRUE(persist());
  EXPECT_FALSE(base::exists(file()));
  cookie_state(*app_).write_suspended = false;
  EXPECT_FALSE(persist());
}

TEST_F(CookieTest, ASaveThatOverlapsASignOutDoesNotBringTheSessionBack) {
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "s", "haldencloud.example")});
  ASSERT_TRUE(persist());
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "s2", "haldencloud.example")});
  // The save has read the jar; the sign-out clears the engine and the file before it writes.
  view()->after_next_cookie_list([this] {
    ASSERT_TRUE(shell::page::clear_persisted_session(*app_, *view()));
  });
  ASSERT_TRUE(persist());
  EXPECT_EQ(*base::read_file(file()), "[]");
  // Later saves write what the engine has from then on.
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "new", "haldencloud.example")});
  ASSERT_TRUE(persist());
  EXPECT_EQ(load_cookie_file(file())->front().value, "new");
}

TEST_F(CookieTest, AFailedWriteKeepsTheOldFileAndIsTriedAgain) {
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "old", "haldencloud.example")});
  ASSERT_TRUE(persist());
  const auto before = *base::read_file(file());

  // cookies.json cannot be replaced while a folder of that name stands in the way.
  const auto aside = dir() / "aside.json";
  ASSERT_TRUE(base::rename_file(file(), aside));
  std::filesystem::create_directories(file() / "blocker");
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "new", "haldencloud.example")});
  auto st = persist();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("rename: ", 0), 0u) << st.error();
  for (const auto& e : std::filesystem::directory_iterator(dir()))
    EXPECT_EQ(e.path().filename().string().find("cookies.tmp"), std::string::npos) << e.path();

  // Once the way is clear the same set is written: the failed write was not remembered.
  std::filesystem::remove_all(file());
  ASSERT_TRUE(base::rename_file(aside, file()));
  EXPECT_EQ(*base::read_file(file()), before);
  ASSERT_TRUE(persist());
  EXPECT_EQ(load_cookie_file(file())->front().value, "new");
}

TEST_F(CookieTest, AWiderModeIsTightenedByTheNextWrite) {
  std::filesystem::create_directories(dir());
  ASSERT_TRUE(base::write_file(file(), "[]", 0644));
  ::chmod(file().c_str(), 0644);
  view()->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", "s", "haldencloud.example")});
  ASSERT_TRUE(persist());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CookieTest, ConcurrentPersistsLeaveOneWholeFile) {
  constexpr int kWorkers = 8;
  auto done = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(app_->spawn("test-worker", [app = app_, view = view(), done, failed, i] {
      for (int round = 0; round < 20; ++round) {
        view->set_jar({engine_cookie("X-HALDEN-SESSION-TOKEN", std::to_string(i * 100 + round),
                                     "haldencloud.example")});
        if (!persist_cookies(*app, *view)) ++*failed;
      }
      ++*done;
    }));
  }
  ASSERT_TRUE(app_->run_until([&] { return *done == kWorkers; }));
  EXPECT_EQ(*failed, 0);
  auto stored = load_cookie_file(file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
  for (const auto& e : std::filesystem::directory_iterator(dir()))
    EXPECT_EQ(e.path().filename().string().find("cookies.tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace cinevo::shell::page
