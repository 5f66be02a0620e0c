// The updater's WinHTTP client against the stand-in release host, in the private network of
// tests/windows/wine_net_test.sh: the rules and texts the libcurl client has on Linux.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tray/updater/http.h"

namespace cinevo::updater::http {
namespace {

using namespace std::chrono_literals;

std::string host_url(const std::string& path) {
  const char* base = std::getenv("CINEVO_RELEASE_HOST_URL");
  return std::string(base ? base : "https://releases.cinevo.example") + path;
}

Options quick() {
  Options o;
  o.connect_timeout = 5s;
  o.stall_timeout = 5s;
  return o;
}

TEST(WinHttpClient, AnswersAndRefusals) {
  struct Case {
    const char* name;
    std::string url;
    std::uint64_t max_body;
    long status;            // 0: an error is expected
    std::string body;       // of a success
    std::string error;      // the error's start
  };
  const Case cases[] = {
      {"a file", host_url("/t/hello.txt"), 1000, 200, "hello from the release host", ""},
      {"a missing file", host_url("/t/missing"), 1000, 404, "", ""},
      {"a redirect on https", host_url("/t/to-https"), 1000, 200, "hello from the release host",
       ""},
      {"a redirect relative to the folder", host_url("/t/relative"), 1000, 200,
       "hello from the release host", ""},
      {"a redirect to itself", host_url("/t/loop"), 1000, 0, "", "too many redirects (more than 10)"},
      {"a redirect to http", host_url("/t/to-http"), 1000, 0, "",
       "only https is allowed: the redirect to http://releases.cinevo.example/t/hello.txt"},
      {"an http address", "http://releases.cinevo.example/t/hello.txt", 1000, 0, "",
       "only https is allowed"},
      {"a body over the cap", host_url("/t/hello.txt"), 10, 0, "",
       "the response is larger than the limit of 10 bytes"},
      // Windows calls it a certificate failure, Wine a failed secure channel.
      {"a host the certificate does not name", "https://unnamed.example/t/hello.txt", 1000, 0, "",
       "the s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request{.url = c.url, .max_body = c.max_body};
    auto r = get(request, quick());
    if (c.status == 0) {
      ASSERT_FALSE(r) << "status " << r->status;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(WinHttpClient, StatusTextAndLengthComeFromTheAnswer) {
  auto r = get(Request{.url = host_url("/t/missing"), .max_body = 1000}, quick());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(status_text(r->status, r->reason), "404 Not Found");
  auto ok = get(Request{.url = host_url("/t/hello.txt"), .max_body = 1000}, quick());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->content_length, std::optional<std::uint64_t>(27));
}

TEST(WinHttpClient, SinkTakesTheBodyAndChunksAreCounted) {
  std::string taken;
  std::size_t counted = 0;
  Request request{.url = host_url("/t/hello.txt"),
                  .max_body = 1000,
                  .on_chunk = [&](std::size_t n, std::optional<std::uint64_t>) { counted += n; },
                  .sink = [&](std::string_view piece) -> base::Status {
                    taken.append(piece);
                    return {};
                  }};
  auto r = get(request, quick());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(taken, "hello from the release host");
  EXPECT_EQ(counted, taken.size());

  Request refusing{.url = host_url("/t/hello.txt"),
                   .max_body = 1000,
                   .sink = [](std::string_view) -> base::Status { return base::fail("disk full"); }};
  auto refused = get(refusing, quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk full");
}

TEST(WinHttpClient, AStalledHostFailsAtTheStallLimit) {
  Options o = quick();
  o.stall_timeout = 1s;
  auto r = get(Request{.url = host_url("/t/stall"), .max_body = 1000}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the transfer stalled: no data received for 1 s");
}

TEST(WinHttpClient, ACertificateFileIsRefusedNotIgnored) {
  Options o = quick();
  o.ca_file = "C:\\ca.crt";
  auto r = get(Request{.url = host_url("/t/hello.txt"), .max_body = 1000}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this build trusts the system's certificate authorities only");
}

}  // namespace
}  // namespace cinevo::updater::http
