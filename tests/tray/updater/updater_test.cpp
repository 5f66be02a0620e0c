#include "tray/updater/updater.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "tests/tray/updater/support.h"

namespace cinevo::updater {
namespace {

using nlohmann::json;
using updater::test::base64;
using updater::test::read_text;
using namespace std::chrono_literals;

const char* const insecure = "The configured updater endpoint must use a secure protocol like `https`.";

TEST(UpdaterSettings, ValidatedAtBuildTime) {
  struct Case {
    json settings;
    std::string error;  // empty: valid; "*": any error but the https one
  };
  const Case cases[] = {
      {{{"endpoints", {"https://r.example/releases/latest/download/latest.json"}}, {"pubkey", "k"}}, ""},
      {{{"endpoints", json::array()}, {"pubkey", "k"}}, ""},
      {{{"endpoints", {"HTTPS://r.example/{{current_version}}/latest.json"}}, {"pubkey", "k"}}, ""},
      {{{"endpoints", {"https://r.example/a", "http://r.example/b"}}, {"pubkey", "k"}}, insecure},
      {{{"endpoints", {"ftp://r.example/a"}}, {"pubkey", "k"}}, insecure},
      {{{"endpoints", {"no address"}}, {"pubkey", "k"}}, "*"},
      {{{"endpoints", "https://r.example/a"}, {"pubkey", "k"}},
       "the updater setting `endpoints` must be an array of strings"},
      {{{"endpoints", {1}}, {"pubkey", "k"}},
       "the updater setting `endpoints` must be an array of strings"},
      {{{"endpoints", json::array()}}, "the updater setting `pubkey` must be a string"},
      {{{"pubkey", "k"}, {"windows", {{"installMode", "loud"}}}},
       "the updater setting `windows.installMode` must be \"basicUi\", \"quiet\" or \"passive\""},
      {{{"pubkey", "k"}, {"windows", {{"installerArgs", {1}}}}},
       "the updater setting `windows.installerArgs` must be an array of strings"},
      {json::array(), "the updater settings must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    const auto st = validate_updater_settings(c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else if (c.error == "*") {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error(), insecure);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

TEST(UpdaterSettings, ReadsTheWindowsOptions) {
  auto s = read_updater_settings(
      {{"pubkey", "k"}, {"windows", {{"installMode", "quiet"}, {"installerArgs", {"/D=x"}}}}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->install_mode, InstallMode::quiet);
  EXPECT_EQ(s->installer_args, std::vector<std::string>{"/D=x"});
  auto defaults = read_updater_settings({{"pubkey", "k"}});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->install_mode, InstallMode::passive);
}

TEST(ObtainUpdater, NeedsEndpointsAndAValidVersion) {
  for (const json& settings : {json{{"endpoints", json::array()}, {"pubkey", "k"}},
                               json{{"pubkey", "k"}}, json::object()}) {
    auto app = updater::test::make_app(settings);
    auto u = obtain_updater(*app);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "Updater does not have any endpoints set.");
  }
  auto app = updater::test::make_app({{"endpoints", {"https://r.example/x"}}, {"pubkey", "k"}},
                                     "2.0");
  auto u = obtain_updater(*app);
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().find("invalid semantic version `2.0`"), std::string::npos);
}

TEST(ObtainUpdater, TakesNameVersionAndArgumentsWithoutTheProgram) {
  auto app = updater::test::make_app({{"endpoints", {"https://r.example/x"}}, {"pubkey", "k"}},
                                     "2.0.6", {"/opt/cinevo/cinevo", "--start-minimised", ""});
  auto u = obtain_updater(*app);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->app_name(), "Cinevo");
  EXPECT_EQ(u->current_version().text(), "2.0.6");
  EXPECT_EQ(u->current_args(), (std::vector<std::string>{"--start-minimised", ""}));
  EXPECT_EQ(u->user_agent(), "cinevo-updater/2.0.6");
}

TEST(EndpointTemplate, ReplacesEveryPlaceholderInBothForms) {
  UpdaterOptions options;
  options.build = {"windows", "x86_64", "nsis"};
  Updater u({{}, "k"}, "Cinevo", *parse_version("2.0.6"), {}, options);
  const std::pair<std::string, std::string> cases[] = {
      {"https://r.example/releases/latest/download/latest.json",
       "https://r.example/releases/latest/download/latest.json"},
      {"https://r.example/{{current_version}}/{{target}}/{{arch}}/{{bundle_type}}/latest.json",
       "https://r.example/2.0.6/windows/x86_64/nsis/latest.json"},
      {"https://r.example/{{arch}}-{{arch}}/x?v={{current_version}}&t={{target}}&v2={{current_version}}",
       "https://r.example/x86_64-x86_64/x?v=2.0.6&t=windows&v2=2.0.6"},
      {"https://r.example/%7B%7Btarget%7D%7D/%7B%7Bbundle_type%7D%7D",
       "https://r.example/windows/nsis"},
      {"https://r.example/{{unknown}}/x", "https://r.example/{{unknown}}/x"},
  };
  for (const auto& [endpoint, expected] : cases) {
    auto url = u.endpoint_url(endpoint);
    ASSERT_TRUE(url) << url.error();
    // The parser may keep braces it was given or percent-encode them.
    std::string got = *url;
    for (auto [from, to] : {std::pair{"%7B", "{"}, std::pair{"%7D", "}"}})
      for (std::size_t p; (p = got.find(from)) != std::string::npos;) got.replace(p, 3, to);
    EXPECT_EQ(got, expected) << endpoint;
  }
  options.build = {"linux", "aarch64", ""};
  Updater linux_build({{}, "k"}, "Cinevo", *parse_version("2.0.6"), {}, options);
  EXPECT_EQ(*linux_build.endpoint_url("https://r.example/{{target}}-{{arch}}/{{bundle_type}}"),
            "https://r.example/linux-aarch64/unknown");
}

// Serves manifests and packages over HTTPS on loopback.
class UpdaterServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tool_ = new updater::test::Minisign; }
  static void TearDownTestSuite() {
    delete tool_;
    tool_ = nullptr;
  }

  UpdaterServerTest() {
    package_ = "MZ";
    for (int i = 0; i < 100000; ++i) package_ += static_cast<char>((i * 7919) % 251);
    good_sig_ = base64(tool_->sign(tool_->key(), package_));
    other_sig_ = base64(tool_->sign(tool_->other_key(), package_));
    legacy_sig_ = base64(tool_->sign(tool_->key(), package_, /*legacy=*/true));
    routes();
  }

  void routes() {
    auto& r = server_.routes();
    r.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
    });
    r.Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    r.Get("/500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(manifest_json("9.0.0"), "application/json");
    });
    r.Get("/404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(manifest_json("9.0.0"), "application/json");
    });
    r.Get("/tpl/2.0.6/windows/x86_64/nsis/latest.json",
          [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    r.Get(R"(/manifest/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      const json entry = {{"url", server_.url("/pkg/good")}, {"signature", good_sig_}};
      json m;
      if (name == "newer") {
        m = {{"version", "2.1.0"}, {"notes", "Faster"}, {"pub_date", "2024-05-01T12:00:00Z"},
             {"platforms", {{"windows-x86_64", entry}, {"linux-x86_64", entry}}}};
      } else if (name == "same") {
        m = {{"version", "2.0.6"}, {"platforms", {{"windows-x86_64", entry}}}};
      } else if (name == "darwin") {
        m = {{"version", "1.0.0"}, {"platforms", {{"darwin-aarch64", entry}}}};
      } else if (name == "bad-date") {
        m = {{"version", "3.0.0"}, {"pub_date", "yesterday"}, {"url", entry["url"]},
             {"signature", good_sig_}};
      } else if (name == "flat") {
        m = {{"version", "2.2.0"}, {"url", entry["url"]}, {"signature", good_sig_}};
      } else if (name == "v-prefix") {
        m = {{"version", "vv2.1.0"}, {"url", entry["url"]}, {"signature", good_sig_}};
      } else if (name == "upper-v") {
        m = {{"version", "V2.1.0"}, {"url", entry["url"]}, {"signature", good_sig_}};
      } else if (name == "legacy") {
        m = {{"version", "2.1.0"}, {"url", entry["url"]}, {"signature", legacy_sig_}};
      } else if (name == "legacy-tampered") {
        m = {{"version", "2.1.0"}, {"url", server_.url("/pkg/slow")},
             {"signature", base64(tool_->sign(tool_->key(), package_ + "x", true))}};
      } else if (name == "other-key") {
        m = {{"version", "2.1.0"}, {"url", entry["url"]}, {"signature", other_sig_}};
      } else if (name == "missing-package") {
        m = {{"version", "2.1.0"}, {"url", server_.url("/404")}, {"signature", good_sig_}};
      } else if (name == "big-package") {
        m = {{"version", "2.1.0"}, {"url", server_.url("/big-length")}, {"signature", good_sig_}};
      } else if (name == "stalling-package") {
        m = {{"version", "2.1.0"}, {"url", server_.url("/stall-body")}, {"signature", good_sig_}};
      } else if (name == "slow-package") {
        m = {{"version", "2.1.0"}, {"url", server_.url("/pkg/slow")}, {"signature", good_sig_}};
      } else if (name == "http-package") {
        m = {{"version", "2.1.0"},
             {"url", "http://127.0.0.1:" + std::to_string(server_.port()) + "/pkg/good"},
             {"signature", good_sig_}};
      } else if (name == "not-json") {
        res.set_content("<html>", "text/html");
        return;
      } else {
        res.status = 404;
        return;
      }
      res.set_content(m.dump(), "application/json");
    });
    r.Get("/pkg/good", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    // A slow download that keeps moving: one piece every 300 ms, longer than the stall window.
    r.Get("/pkg/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 server_.stall(300ms);
                                 const size_t piece = package_.size() / 5 + 1;
                                 const size_t n = std::min(piece, package_.size() - offset);
                                 return sink.write(package_.data() + offset, n);
                               });
    });
    r.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/manifest/newer"));
    });
    r.Get("/redirect-relative", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/manifest/newer", 301);
    });
    r.Get("/redirect-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(server_.port()) + "/manifest/newer");
    });
    r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    r.Get("/big-length", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider((1u << 20) + 1, "application/json",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 const std::string zeros(std::min<size_t>(length, 65536), '0');
                                 return sink.write(zeros.data(), zeros.size());
                               });
    });
    r.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= (2u << 20)) {
          sink.done();
          return true;
        }
        const std::string piece(65536, ' ');
        return sink.write(piece.data(), piece.size());
      });
    });
    r.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      server_.stall(10s);
      res.status = 204;
    });
    r.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write("MZ34567890", 10);
                                 server_.stall(10s);
                                 return false;
                               });
    });
  }

  static std::string manifest_json(const std::string& version) {
    return json{{"version", version}, {"url", "https://r.example/p"}, {"signature", "s"}}.dump();
  }

  // Generous, so that a loaded machine (or a sanitizer build) is not taken for a stalled host;
  // the stall test itself shortens it.
  std::chrono::milliseconds stall_timeout_ = 5s;

  UpdaterOptions options() {
    UpdaterOptions o;
    o.build = {"windows", "x86_64", "nsis"};
    o.http.ca_file = updater::test::Pki::get().ca_cert;
    o.http.stall_timeout = stall_timeout_;
    o.http.connect_timeout = 2s;
    o.install.temp_root = tmp_.path();
    o.install.target = "windows";
    o.install.system_root.reset();
    return o;
  }

  json settings(const std::vector<std::string>& paths) {
    json endpoints = json::array();
    for (const auto& p : paths) endpoints.push_back(p.rfind("https:", 0) == 0 ? p : server_.url(p));
    return {{"endpoints", endpoints}, {"pubkey", tool_->key().pub_base64},
            {"windows", {{"installMode", "passive"}}}};
  }

  base::Result<std::optional<AvailableUpdate>> check(const std::vector<std::string>& paths) {
    app_ = updater::test::make_app(settings(paths), "2.0.6", {"cinevo", "--start-minimised"});
    auto u = obtain_updater(*app_, options());
    if (!u) return base::fail("obtain: " + u.error());
    return u->check();
  }

  AvailableUpdate update_from(const std::string& manifest) {
    auto found = check({manifest});
    EXPECT_TRUE(found) << found.error();
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : AvailableUpdate{};
  }

  struct Seen {
    std::string path, accept, user_agent;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static updater::test::Minisign* tool_;
  cinevo::test::TempDir tmp_;
  std::shared_ptr<platform::fake::FakeApp> app_;
  std::string package_, good_sig_, other_sig_, legacy_sig_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  // Last, so that it stops before anything its handlers use goes away.
  updater::test::TestServer server_;
};
updater::test::Minisign* UpdaterServerTest::tool_ = nullptr;

TEST_F(UpdaterServerTest, AnswersPerEndpoint) {
  server_.start();
  const std::string unreachable = "https://127.0.0.1:1/latest.json";
  const std::string fallback =
      "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found "
      "in the response `platforms` object";
  struct Case {
    std::vector<std::string> endpoints;
    std::string outcome;  // "none", "update <version>", or a part of the error
  };
  const Case cases[] = {
      {{"/204"}, "none"},
      {{"/404", "/204"}, "none"},
      {{"/204", "/manifest/newer"}, "none"},
      {{"/tpl/{{current_version}}/{{target}}/{{arch}}/{{bundle_type}}/latest.json"}, "none"},
      {{"/manifest/newer"}, "update 2.1.0"},
      {{"/manifest/same"}, "none"},
      {{"/manifest/flat"}, "update 2.2.0"},
      {{"/manifest/v-prefix"}, "update 2.1.0"},
      {{"/manifest/upper-v"}, "invalid semantic version `V2.1.0`"},
      {{"/manifest/not-json"}, "[json.exception.parse_error"},
      {{"/manifest/darwin"}, fallback},
      {{"/manifest/darwin", "/manifest/newer"}, fallback},
      {{"/manifest/bad-date"}, "`pub_date` is not an RFC 3339 date-time"},
      {{"/manifest/bad-date", "/manifest/newer"}, "update 2.1.0"},
      {{"/404", "/500"}, "Could not fetch a valid release JSON from the remote"},
      {{unreachable, "/500"}, "127.0.0.1 port 1"},
      {{"/manifest/bad-date", "/404"}, "`pub_date` is not an RFC 3339 date-time"},
      {{"/redirect"}, "update 2.1.0"},
      {{"/redirect-relative"}, "update 2.1.0"},
      {{"/redirect-http"}, "Protocol \"http\""},
      {{"/loop"}, "Maximum (10) redirects followed"},
      {{"/big-length"}, "the response is larger than the limit of 1048576 bytes"},
      {{"/big-length", "/204"}, "none"},
      {{"/big-chunked"}, "the response is larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.endpoints));
    auto result = check(c.endpoints);
    if (c.outcome == "none") {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FALSE(*result);
    } else if (c.outcome.rfind("update ", 0) == 0) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->version, c.outcome.substr(7));
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(c.outcome), std::string::npos) << result.error();
    }
  }
}

TEST_F(UpdaterServerTest, OversizeBodyIsRefusedBeforeReading) {
  server_.start();
  int chunks = 0;
  const auto count = [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; };
  auto announced = http::get({server_.url("/big-length"), {}, 1u << 20, count}, options().http);
  ASSERT_FALSE(announced);
  EXPECT_EQ(chunks, 0);
  // Without an announced length the body is read up to the limit and then abandoned.
  auto grown = http::get({server_.url("/big-chunked"), {}, 1u << 20, count}, options().http);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), "the response is larger than the limit of 1048576 bytes");
  EXPECT_GT(chunks, 0);
  // The limit itself is allowed.
  auto exact = http::get({server_.url("/big-length"), {}, (1u << 20) + 1, {}}, options().http);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), (1u << 20) + 1);
}

TEST_F(UpdaterServerTest, UnparsableEndpointEndsTheCheck) {
  server_.start();
  auto result = check({"https://{{target}}.example/latest.json", "/manifest/newer"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(seen().empty());
}

TEST_F(UpdaterServerTest, UpdateCarriesTheEntryAndTheSettings) {
  server_.start();
  const auto u = update_from("/manifest/newer");
  EXPECT_EQ(u.version, "2.1.0");
  EXPECT_EQ(u.current_version, "2.0.6");
  EXPECT_EQ(u.notes, "Faster");
  EXPECT_EQ(u.date, "2024-05-01T12:00:00Z");
  EXPECT_EQ(u.download_url, server_.url("/pkg/good"));
  EXPECT_EQ(u.signature, good_sig_);
  EXPECT_EQ(u.pubkey, tool_->key().pub_base64);
  EXPECT_EQ(u.install_mode, InstallMode::passive);
  EXPECT_EQ(u.current_args, std::vector<std::string>{"--start-minimised"});
}

TEST_F(UpdaterServerTest, RequestsCarryAcceptAndUserAgent) {
  server_.start();
  const auto u = update_from("/manifest/newer");
  ASSERT_TRUE(download_update(u));
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].user_agent, "cinevo-updater/2.0.6");
  EXPECT_EQ(requests[1].path, "/pkg/good");
  EXPECT_EQ(requests[1].accept, "application/octet-stream");
  EXPECT_EQ(requests[1].user_agent, "cinevo-updater/2.0.6");
}

TEST_F(UpdaterServerTest, StallsAreAborted) {
  stall_timeout_ = 1s;
  server_.start();
  auto result = check({"/stall-headers"});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("the transfer stalled: no data received for 1 s"), std::string::npos) << result.error();

  const auto u = update_from("/manifest/stalling-package");
  auto st = install_update(*app_, u);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("the transfer stalled: no data received for 1 s"), std::string::npos) << st.error();
  EXPECT_TRUE(app_->launches().empty());
}

TEST_F(UpdaterServerTest, SlowButMovingDownloadCompletes) {
  server_.start();
  auto u = update_from("/manifest/slow-package");
  u.options.http.stall_timeout = 2s;  // well above the 300 ms between pieces
  auto bytes = download_update(u);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package_);
}

TEST_F(UpdaterServerTest, CertificatesAndHostNamesAreChecked) {
  server_.start();
  auto o = options();
  o.http.ca_file.clear();
  http::Request request{server_.url("/204"), {}, 1024, {}};
  auto untrusted = http::get(request, o.http);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  updater::test::TestServer other(true);
  other.routes().Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  other.start();
  auto wrong_host = http::get({other.url("/204"), {}, 1024, {}}, options().http);
  ASSERT_FALSE(wrong_host);
  EXPECT_NE(wrong_host.error().find("127.0.0.1"), std::string::npos) << wrong_host.error();

  auto trusted = http::get(request, options().http);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->status, 204);
}

TEST(HttpClient, ConnectTimeOutCoversTheHandshake) {
  // A listener that never accepts: the TCP connection completes, the TLS handshake never does.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  http::Options o;
  o.connect_timeout = 300ms;
  o.stall_timeout = 30s;
  auto r = http::get({"https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, 1024, {}}, o);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("time"), std::string::npos) << r.error();
}

TEST(HttpClient, StatusTextUsesTheReasonPhrase) {
  EXPECT_EQ(http::status_text(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(http::status_text(404, ""), "404 Not Found");  // HTTP/2 sends no phrase
  EXPECT_EQ(http::status_text(500, "Oops"), "500 Oops");
  EXPECT_EQ(http::status_text(599, ""), "599");
  EXPECT_EQ(http::status_text(403, "\x1b[31mRed\x1b[0m"), "403 [31mRed[0m");
}

TEST_F(UpdaterServerTest, InstallsAVerifiedPackage) {
  server_.start();
  const auto u = update_from("/manifest/newer");
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  int finished = 0;
  auto st = install_update(
      *app_, u,
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        received += n;
        total = t;
      },
      [&] { ++finished; });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(received, package_.size());
  EXPECT_EQ(total, package_.size());
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(app_->launches().size(), 1u);
  const auto launch = app_->launches()[0];
  EXPECT_EQ(launch.program.filename(), "Cinevo-2.1.0-installer.exe");
  EXPECT_EQ(launch.program.parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(launch.params, "/P /R /UPDATE /ARGS --start-minimised");
  EXPECT_EQ(read_text(launch.program), package_);
  EXPECT_EQ(app_->cleanups(), 1);
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
}

TEST_F(UpdaterServerTest, LegacySignaturesVerifyTheWrittenFile) {
  server_.start();
  auto tampered = update_from("/manifest/legacy-tampered");
  auto st = install_update(*app_, tampered);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The signature verification failed");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  auto u = update_from("/manifest/legacy");
  ASSERT_TRUE(install_update(*app_, u));
  ASSERT_EQ(app_->launches().size(), 1u);
  EXPECT_EQ(read_text(app_->launches()[0].program), package_);
}

TEST_F(UpdaterServerTest, AnotherKeysSignatureIsRefusedBeforeTheDownload) {
  server_.start();
  auto u = update_from("/manifest/other-key");
  const auto before = seen().size();
  auto st = install_update(*app_, u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The signature was created with a different key than the one provided");
  EXPECT_EQ(seen().size(), before);
}

TEST_F(UpdaterServerTest, FailedDownloadsAndSignaturesLeaveNothingBehind) {
  server_.start();
  struct Case {
    std::string manifest;
    std::string error;
  };
  const Case cases[] = {
      {"/manifest/missing-package", "Download request failed with status: 404 Not Found"},
      {"/manifest/other-key", "The signature was created with a different key than the one provided"},
      {"/manifest/big-package", "the response is larger than the limit of 1000 bytes"},
      {"/manifest/http-package", "Protocol \"http\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto u = update_from(c.manifest);
    u.options.max_package_bytes = 1000;
    if (c.manifest == "/manifest/other-key") u.options.max_package_bytes = 1u << 20;
    auto st = install_update(*app_, u);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_TRUE(app_->launches().empty());
    EXPECT_EQ(app_->cleanups(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
}

TEST_F(UpdaterServerTest, ALinuxCopyNotInstalledByThePackageRefusesBeforeDownloading) {
  server_.start();
  auto u = update_from("/manifest/newer");
  u.options.install.target = "linux";
  u.options.install.program = tmp_.path() / "build/app/cinevo";
  u.options.install.dpkg_info_dir = tmp_.path() / "no-dpkg";
  const auto before = seen().size();
  auto st = install_update(*app_, u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "updates are installed through the cinevo Debian package, and this program (" +
                            u.options.install.program.string() +
                            ") was not installed by it; install the package to receive updates");
  EXPECT_EQ(seen().size(), before) << "nothing downloaded";
  EXPECT_TRUE(app_->launches().empty());
  EXPECT_TRUE(app_->processes().empty());
  EXPECT_TRUE(app_->exit_codes().empty());
}

}  // namespace
}  // namespace cinevo::updater
