#include "base/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/text.h"

namespace cinevo::base {
namespace {

TEST(Url, ReadsAbsoluteUrls) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;  // nullptr: none
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"https://WWW.Example.COM", "https", "www.example.com", "/", "https://www.example.com/"},
      {"HTTPS://Example.com/A/B", "https", "example.com", "/A/B", "https://example.com/A/B"},
      {"https://example.com/a|b^c{d}?q=1#f", "https", "example.com", "/a|b^c{d}",
       "https://example.com/a|b^c{d}?q=1#f"},
      {"http://example.com/a%20b", "http", "example.com", "/a%20b", "http://example.com/a%20b"},
      {"https://example.com/a b", "https", "example.com", "/a%20b", "https://example.com/a%20b"},
      {"https://example.com/\xc3\xa4?\xc3\xa4#\xc3\xa4", "https", "example.com", "/%c3%a4",
       "https://example.com/%c3%a4?%c3%a4#%c3%a4"},
      {"https://example.com/?c d#e f", "https", "example.com", "/",
       "https://example.com/?c%20d#e%20f"},
      {"https://example.com:8443/x", "https", "example.com", "/x", "https://example.com:8443/x"},
      {"https://example.com:0443/", "https", "example.com", "/", "https://example.com:443/"},
      {"https://example.com:/x", "https", "example.com", "/x", "https://example.com/x"},
      {"https://user:pw@Example.com/", "https", "example.com", "/", "https://user:pw@example.com/"},
      {"https://[::FFFF:1.2.3.4]:8/x", "https", "[::ffff:1.2.3.4]", "/x",
       "https://[::ffff:1.2.3.4]:8/x"},
      {"https://0x7f.1/", "https", "127.0.0.1", "/", "https://127.0.0.1/"},
      {"https://2130706433/", "https", "127.0.0.1", "/", "https://127.0.0.1/"},
      {"https://256.1.1.1/", "https", "256.1.1.1", "/", "https://256.1.1.1/"},
      {"https://ex%41mple.com/", "https", "example.com", "/", "https://example.com/"},
      {"https://example.com/a/b/../../../x/./y/.", "https", "example.com", "/x/y/",
       "https://example.com/x/y/"},
      {"https://example.com//a//b", "https", "example.com", "//a//b", "https://example.com//a//b"},
      {"https://example.com/a?b?c#d#e", "https", "example.com", "/a", "https://example.com/a?b?c#d#e"},
      {"https://example.com/?#", "https", "example.com", "/", "https://example.com/"},
      {"https:/example.com/x", "https", "example.com", "/x", "https://example.com/x"},
      {"cinevo://localhost/index.html", "cinevo", "localhost", "/index.html",
       "cinevo://localhost/index.html"},
      {"webkit-app:///index.html", "webkit-app", nullptr, "/index.html",
       "webkit-app:///index.html"},
      {"file:///tmp/x", "file", nullptr, "/tmp/x", "file:///tmp/x"},
      {"file://localhost/tmp/x", "file", nullptr, "/tmp/x", "file:///tmp/x"},
      {"about:blank", "about", nullptr, "blank", "about:blank"},
      {"mailto:Someone@Example.com?subject=hi there", "mailto", nullptr, "Someone@Example.com",
       "mailto:Someone@Example.com?subject=hi%20there"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->scheme(), c.scheme) << c.in;
    ASSERT_EQ(u->host().has_value(), c.host != nullptr) << c.in;
    if (c.host) {
      EXPECT_EQ(*u->host(), c.host) << c.in;
    }
    EXPECT_EQ(u->path(), c.path) << c.in;
    EXPECT_EQ(u->text(), c.text) << c.in;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", "not an absolute URL (no scheme)"},
      {"not a url", "not an absolute URL (no scheme)"},
      {"/relative/path", "not an absolute URL (no scheme)"},
      {"example.com/x", "not an absolute URL (no scheme)"},
      {"::", "not an absolute URL (no scheme)"},
      {" https://example.com/", "not an absolute URL (no scheme)"},
      {"https://example.com/a\tb", "control character in URL"},
      {"https://example.com/#a\x7f", "control character in URL"},
      {"https://", "no host in the URL"},
      {"https://:443/", "no host in the URL"},
      {"https:example.com", "a https URL needs \"//\" and a host after its scheme"},
      {"https:////example.com/", "a https URL needs \"//\" and a host after its scheme"},
      {"https://example.com:65536/", "invalid port number (0 to 65535)"},
      {"https://example.com:abc/", "invalid port number (0 to 65535)"},
      {"https://[::1]x/", "invalid port number (0 to 65535)"},
      {"https://[zz]/", "invalid IPv6 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://exa mple.com/", "invalid host name"},
      {"https://ex\\ample.com/", "invalid host name"},
      {"https://a@b@c.example/", "invalid host name"},
      {"https://ex%2fample.com/", "invalid host name"},
      {"https://ex%zzample.com/", "invalid host name"},
      {"file://elsewhere/x", "a file URL cannot name another machine"},
      {"file:x", "a file URL needs an absolute path"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_FALSE(u) << c.in << " read as " << u->text();
    EXPECT_EQ(u.error(), c.error) << c.in;
  }
}

TEST(Url, SetHostKeepsPathQueryAndFragmentAndRefusesBadHosts) {
  auto u = Url::parse("https://a.example:8443/deep/page?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->set_host("B.Example"));
  EXPECT_EQ(u->text(), "https://b.example:8443/deep/page?x=1#top");
  for (const char* bad : {"bad host/with space", "", "b.example:80", "a@b", "[::1", "x%"}) {
    EXPECT_FALSE(u->set_host(bad)) << bad;
    EXPECT_EQ(u->text(), "https://b.example:8443/deep/page?x=1#top") << bad;
  }
  EXPECT_TRUE(u->set_host("[::1]"));
  EXPECT_EQ(*u->host(), "[::1]");

  auto blank = Url::parse("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->set_host("example.com"));
  EXPECT_EQ(blank->text(), "about:blank");
}

TEST(Url, PathQueryAndFragmentCanBeReplaced) {
  auto u = Url::parse("https://example.com/a?x=1#top");
  ASSERT_TRUE(u);
  u->set_path("b/../c d?e#f");
  EXPECT_EQ(u->path(), "/c%20d%3fe%23f");
  u->clear_query_and_fragment();
  EXPECT_EQ(u->text(), "https://example.com/c%20d%3fe%23f");
  u->set_path("");
  EXPECT_EQ(u->text(), "https://example.com/");
}

TEST(Url, CopiesAreIndependent) {
  auto a = Url::parse("https://a.example/");
  ASSERT_TRUE(a);
  Url b = *a;
  ASSERT_TRUE(b.set_host("b.example"));
  EXPECT_EQ(*a->host(), "a.example");
  EXPECT_EQ(*b.host(), "b.example");
  EXPECT_FALSE(*a == b);
  EXPECT_TRUE(*a == *Url::parse("HTTPS://A.EXAMPLE"));
}

// libcurl's URL API, used the way this program once used it for every URL (lenient about
// characters, spaces encoded, hosts lower-cased), as the reference for the parser that
// replaced it.
struct CurlView {
  bool ok = false;
  std::string scheme, text, path;
  std::optional<std::string> host;
};

CurlView curl_read(const std::string& in) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), p, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  CurlView v;
  if (curl_url_set(u.get(), CURLUPART_URL, in.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
    return v;
  if (auto host = part(CURLUPART_HOST); host && !host->empty()) {
    v.host = ascii_lower(*host);
    curl_url_set(u.get(), CURLUPART_HOST, v.host->c_str(), 0);
  }
  v.ok = true;
  v.scheme = part(CURLUPART_SCHEME).value_or("");
  v.path = part(CURLUPART_PATH).value_or("");
  v.text = part(CURLUPART_URL).value_or("");
  return v;
}

TEST(Url, ReadsUrlsAsLibcurlDid) {
  const char* same[] = {
      "https://WWW.Example.COM",
      "HTTPS://Example.com/A/B",
      "https://example.com/a|b^c{d}?q=1#f",
      "https://example.com/a b",
      "https://example.com/\xc3\xa4 b?\xc3\xa4=1",
      "https:/example.com/x",
      "https:///example.com/x",
      "https:////example.com/x",
      "not a url",
      "/relative/path",
      "example.com/x",
      "",
      "::",
      "https://",
      "https://:443/",
      "https://example.com:443/",
      "https://example.com:0443/",
      "https://example.com:8080",
      "https://example.com:/x",
      "https://example.com:65535/",
      "https://example.com:65536/",
      "https://example.com:abc/",
      "https://user:pw@example.com/",
      "https://a:b:c@d.example/",
      "https://host:80@example.com/",
      "https://a@b@c.example/",
      "https://[::1]:8/x",
      "https://[::FFFF:1.2.3.4]/x",
      "https://[::1]:/",
      "https://[zz]/x",
      "https://[::1]x/",
      "https://127.0.0.1/",
      "https://0x7f.1/",
      "https://2130706433/",
      "https://1.2.3/",
      "https://1.2.3.4.5/",
      "https://256.1.1.1/",
      "https://0x100000000/",
      "https://09.1.1.1/",
      "https://1.2.3.4./",
      "https://example.com/a/../b/./c",
      "https://example.com/a/%2e%2e/b",
      "https://example.com/a/b/../../../x",
      "https://example.com/..",
      "https://example.com/.",
      "https://example.com/a/..",
      "https://example.com/a/.",
      "https://example.com/./a",
      "https://example.com//a//b",
      "https://example.com/a/..?x#y",
      "https://example.com/?a=../b",
      "https://example.com?x",
      "https://example.com#x",
      "https://example.com/?",
      "https://example.com/#",
      "https://example.com/a?#",
      "https://example.com/a?b?c#d#e",
      "https://example.com/x#frag?with/slash",
      "https://example.com/?c%20d",
      "https://example.com/#e%20f",
      "https://ex_ample.com/",
      "https://ex%41mple.com/",
      "https://ex%2fample.com/",
      "https://ex%20ample.com/",
      "https://exa mple.com/",
      "https://ex\\ample.com/x",
      "https://exa!mple.com/",
      "https://exa*mple.com/",
      "https://exa=mple.com/",
      "https://example.com./",
      "https://.example.com/",
      "https://xn--bcher-kva.example/",
      "https://b\xc3\xbc" "cher.example/",
      "https://example.com/path;params",
      "https://example.com/%zz",
      "https://example.com/a%",
      "https://example.com/a%2Fb",
      "https://example.com/a\\b",
      "https://example.com/a\"b<c>d`e",
      "https://example.com/?a\"b<c>",
      "https://example.com/~user",
      "https://example.com/'quote'",
      "https://example.com/a\tb",
      "https://exa\x01mple.com/",
      "  https://example.com/",
      "file:///tmp/x",
      "file:/tmp/x",
      "file://localhost/x",
      "file://host/x",
      "file:x",
      "ftp://Example.COM/x",
      "wss://Host:443/x",
      "custom+scheme.v1://Host/x",
      "custom+scheme.v1://Host",
      "cinevo://localhost/index.html",
      "https://www.haldencloud.example/home",
      "https://releases.example/app/releases/latest/download/latest.json",
      "https://releases.example/app/%7B%7Bcurrent_version%7D%7D/latest.json",
      "https://releases.example/app/{{current_version}}/{{target}}-{{arch}}.json",
  };
  for (const char* in : same) {
    const CurlView want = curl_read(in);
    auto got = Url::parse(in);
    ASSERT_EQ(got.has_value(), want.ok) << in << (got ? " read as " + got->text() : got.error());
    if (!want.ok) continue;
    EXPECT_EQ(got->text(), want.text) << in;
    EXPECT_EQ(got->scheme(), want.scheme) << in;
    EXPECT_EQ(got->host(), want.host) << in;
    EXPECT_EQ(got->path(), want.path) << in;
  }

  // Where the two part on purpose: libcurl refuses URLs without an authority (the engine's
  // about:blank), writes a space in a query as "+" (a literal plus to most servers), refuses
  // a space in a fragment and keeps other bytes there raw, takes a scheme that starts with a
  // digit, and reads the first path segment after three slashes of an unknown scheme as its
  // host.
  struct Apart {
    const char* in;
    bool curl_ok;
    const char* ours;  // nullptr: refused
  };
  const Apart apart[] = {
      {"about:blank", false, "about:blank"},
      {"mailto:a@b.example", false, "mailto:a@b.example"},
      {"data:text/html,hi", false, "data:text/html,hi"},
      {"https://example.com/?c d", true, "https://example.com/?c%20d"},
      {"https://example.com/a b?c d#e f", false, "https://example.com/a%20b?c%20d#e%20f"},
      {"https://example.com/#\xc3\xa4", true, "https://example.com/#%c3%a4"},
      {"1abc://host/x", true, nullptr},
      {"webkit-app:///index.html", true, "webkit-app:///index.html"},
  };
  for (const auto& a : apart) {
    EXPECT_EQ(curl_read(a.in).ok, a.curl_ok) << a.in;
    auto got = Url::parse(a.in);
    ASSERT_EQ(got.has_value(), a.ours != nullptr) << a.in;
    if (a.ours) {
      EXPECT_EQ(got->text(), a.ours) << a.in;
    }
  }
}

TEST(Url, SetsHostsAsLibcurlDid) {
  for (const char* host : {"b.example", "B.EXAMPLE", "[::1]", "0x7f.1", "b_c.example",
                           "bad host", "b.example:80", "a@b", "b/c", "[zz]", "b%41.example"}) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    ASSERT_EQ(curl_url_set(u.get(), CURLUPART_URL, "https://a.example/p?q#f", 0), CURLUE_OK);
    const bool curl_ok =
        curl_url_set(u.get(), CURLUPART_HOST, ascii_lower(host).c_str(), 0) == CURLUE_OK;
    auto ours = Url::parse("https://a.example/p?q#f");
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->set_host(host), curl_ok) << host;
  }
}

}  // namespace
}  // namespace cinevo::base
