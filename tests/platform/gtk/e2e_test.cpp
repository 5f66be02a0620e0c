// End-to-end tests of the GTK backend: the real toolkit and web engine under a display (see
// run_with_display.sh), pages served from the application scheme and from a loopback HTTP
// server. Each test is one run of the event loop, in a process of its own; a driver thread
// plays the worker side and every wait has a limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/watchdog.h"

namespace cinevo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Watchdog;

// The default limit of the Log waits and of eventually(). A wait that succeeds returns early, so
// the length costs time only when something fails.
constexpr auto step_limit = 20s;
// Also names the folder under XDG_RUNTIME_DIR in which the single-instance test looks for the
// socket.
constexpr char identifier[] = "org.cinevo.gtk-e2e";
// Becomes the package name in make_context(), and from there both the scheme of the application's
// pages and the file name of the autostart entry. The address below has to begin with the same
// text.
constexpr char scheme[] = "cinevo-e2e";
constexpr char app_page[] = "cinevo-e2e://localhost/index.html";
constexpr char page_html[] =
    "<!doctype html><html><head><title>app page</title></head><body>app page</body></html>";

// A list of things that happened, which other threads wait on.
class Log {
 public:
  // The lock covers only the append. Waiters are notified after it is released, so a woken thread
  // does not run straight into a mutex that is still held.
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  // The predicate runs with the mutex held, first on entry and then after wake-ups, so lines added
  // before the call count too. It must not call back into the same Log, because the mutex is not
  // recursive. At the limit the result is what the predicate says at that moment.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = step_limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  bool wait_contains(const std::string& line, std::chrono::milliseconds limit = step_limit) {
    return wait_for([&](const auto& l) { return std::find(l.begin(), l.end(), line) != l.end(); },
                    limit);
  }
  // Counts from the beginning of the log, not from the moment of the call, and is satisfied by n
  // or more. A caller that waits for further occurrences has to add those it has already seen.
  bool wait_count(const std::string& line, std::size_t n,
                  std::chrono::milliseconds limit = step_limit) {
    return wait_for(
        [&](const auto& l) {
          return static_cast<std::size_t>(std::count(l.begin(), l.end(), line)) >= n;
        },
        limit);
  }
  // Looks at what is there now and does not wait. To prove that something did not happen, a caller
  // first waits for a later event and then asks here.
  bool contains_prefix(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Returns a copy, so the caller can search and index it without the lock while other threads go
  // on adding.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Takes its lines through lines() and holds no lock itself; locking here as well would deadlock
  // on the mutex.
  std::string dump() {
    std::ostringstream out;
    for (const auto& l : lines()) out << "  " << l << "\n";
    return out.str();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Checks `pred` every 50 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = step_limit) {
  // The steady clock keeps the limit true even if the system time is changed during the test.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The predicate comes before the deadline check, so it runs at least once even with a zero
    // limit, and once more after the last sleep. The time a slow predicate takes is not counted
    // off, so a call can last longer than the limit.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Returns -1 for a missing line. The caller that compares two positions relies on this: if the
// second line is missing, "first < -1" is false and the check fails as it should.
std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// The HTTP side of the tests, on loopback only. Every request is logged as "GET <path?query>".
class TestServer {
 public:
  TestServer() {
    // One request can leave up to three lines: the request itself, then "cookie ..." and "agent
    // ..." when those headers were sent. The prefixes let a test search for one kind without
    // matching another.
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::string line = req.method + " " + req.path;
      if (!req.params.empty()) {
        line += "?";
        bool first = true;
        for (const auto& [k, v] : req.params) {
          line += (first ? "" : "&") + k + "=" + v;
          first = false;
        }
      }
      requests.add(line);
      if (req.has_header("Cookie")) requests.add("cookie " + req.get_header_value("Cookie"));
      if (req.has_header("User-Agent")) requests.add("agent " + req.get_header_value("User-Agent"));
    });
    // Max-Age makes "srv" a persistent cookie. "sess" has neither Max-Age nor Expires and so lasts
    // for the session only; check_cookies() depends on the difference.
    server_.Get("/setcookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "srv=1; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600");
      // The headers are a multimap, so this adds a second Set-Cookie beside the first instead of
      // replacing it.
      res.headers.emplace("Set-Cookie", "sess=2; Path=/");
      res.set_content("<html><body>cookies set</body></html>", "text/html");
    });
    server_.Get("/file.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"report.bin\"");
      res.set_content("cinevo-download-body", "application/octet-stream");
    });
    // Announces 64 KiB, sends half and hangs up.
    server_.Get("/cut.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"cut.bin\"");
      res.set_content_provider(65536, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call, at offset 0, writes 32768 bytes. The next comes
                                 // with offset 32768 and returns false, which ends the response
                                 // with half of the announced 65536 bytes still owed.
                                 if (offset >= 32768) return false;
                                 const std::string half(32768, 'x');
                                 return sink.write(half.data(), half.size());
                               });
    });
    server_.Get("/with-frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><iframe src=\"/framed/\"></iframe></body></html>",
                      "text/html");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/landed");
    });
    // Handlers are tried in the order they were registered, so this catch-all has to come last or
    // it would hide the ones above. Thanks to it a test can load a path such as "/after" without
    // registering it.
    server_.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          "<html><head><title>" + req.path + "</title></head><body>" + req.path + "</body></html>",
          "text/html");
    });
    // Binding happens before the thread starts, so the port is known and url() works as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestServer() {
    // Stopping comes first: it makes listen_after_bind() return, without which the join would not
    // end.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Declared ahead of the server, so it is constructed before it and destroyed after it. The
  // logger writes here from the server's threads.
  Log requests;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Compresses the page once, on first use, and keeps the bytes in static storage. make_context()
// hands out a pointer into this vector, so its contents must not be resized or replaced later.
std::vector<unsigned char>& packed_page() {
  static std::vector<unsigned char> packed = [] {
    // compressBound() gives the worst-case length to allocate. compress() then overwrites size
    // with the length really used, and the resize below cuts the vector to it. The page's
    // terminating NUL is left out with "- 1".
    uLongf size = compressBound(sizeof page_html - 1);
    std::vector<unsigned char> out(size);
    compress(out.data(), &size, reinterpret_cast<const Bytef*>(page_html), sizeof page_html - 1);
    out.resize(size);
    return out;
  }();
  return packed;
}

// Builds a fresh context for one build() call. The window declared in it is not opened by the
// builder, which is why the tests can count just the windows they create in setup.
AppContext make_context() {
  AppContext context;
  context.product_name = "Cinevo E2E";
  // Declared for the program's configuration, created by the program itself.
  context.windows.push_back(WindowDeclaration{"main", "index.html", "declared", 800, 600, false});
  context.identifier = identifier;
  context.package.name = scheme;
  // Holds the content type, the compressed bytes with their length, and the length after
  // unpacking.
  context.assets["/index.html"] =
      EmbeddedAsset{"text/html", packed_page().data(), packed_page().size(), sizeof page_html - 1};
  return context;
}

// mkdtemp() replaces the X characters in the buffer it is given, so the pattern has to be a
// writable string. The folder is created for the current user only, and removing it is left to the
// caller.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "cinevo-gtk-e2e-test-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::string page_load_line(char who, const PageLoadEvent& e) {
  return std::string(1, who) +
         (e.kind == PageLoadEvent::Kind::started ? ":started:" : ":finished:") + e.url;
}

// --- pages, hooks, scripts, cookies and downloads --------------------------------------------

// Where the scenario's download hook saves each download, by what follows "/file.bin".
struct DownloadTargets {
  fs::path plain;     // "/file.bin": a new file
  fs::path reserved;  // "/file.bin?reserved": an empty placeholder the hook created
  fs::path existing;  // "/file.bin?existing": a file the hook did not create
  fs::path cut;       // "/cut.bin"
};

// Shared by the loop thread, whose hooks write the logs, and the driver thread, which waits on
// them. The logs lock themselves. The plain members are set before the driver starts and only read
// afterwards, so they need no lock; setting one later would.
struct PageScenario {
  std::shared_ptr<App> app;
  std::shared_ptr<WebView> view;
  TestServer server;
  fs::path tmp;
  Log loads;        // "w:<kind>:<url>" from the window's hook, "a:..." from the app-wide one
  Log navigations;  // URLs given to the navigation hook
  Log new_windows;
  Log downloads;
  fs::path download_target;
  DownloadTargets targets;
};

void check_app_page_and_scripts(PageScenario& s) {
  // The application-wide finished line is expected as the last of the four, so once it is here the
  // copy taken below should hold the others too.
  ASSERT_TRUE(s.loads.wait_contains(std::string("a:finished:") + app_page)) << s.loads.dump();
  const auto lines = s.loads.lines();
  // The window's hook first, then the application-wide one, for both events.
  for (const char* kind : {"started", "finished"}) {
    const auto w = index_of(lines, std::string("w:") + kind + ":" + app_page);
    const auto a = index_of(lines, std::string("a:") + kind + ":" + app_page);
    EXPECT_GE(w, 0) << kind << "\n" << s.loads.dump();
    EXPECT_LT(w, a) << kind << "\n" << s.loads.dump();
  }

  // Both document-start scripts ran on the application page before this script, which leaves
  // for the server with what it found there.
  ASSERT_TRUE(s.view->evaluate_script("location.assign('" + s.server.url("/echo") +
                                      "?all=' + window.__allFrames + '&top=' + window.__topFrame + "
                                      "'&proto=' + location.protocol)"));
  // The page sends all, top, proto, but the server keeps parameters sorted by key, so the logged
  // order is all, proto, top. The colon after the scheme belongs to location.protocol. A script
  // that had not run would show up as "undefined".
  const std::string echo = "GET /echo?all=yes&proto=" + std::string(scheme) + ":&top=yes";
  EXPECT_TRUE(s.server.requests.wait_contains(echo)) << s.server.requests.dump();
  EXPECT_TRUE(s.server.requests.wait_contains("agent CinevoE2E/1.0")) << s.server.requests.dump();
  // Later steps use relative addresses such as "/blocked", which resolve against the page on show.
  // They need a server page to be loaded before they start.
  ASSERT_TRUE(s.loads.wait_for([&](const auto& l) {
    return std::any_of(l.begin(), l.end(),
                       [](const auto& x) { return x.rfind("w:finished:http", 0) == 0; });
  })) << s.loads.dump();
}

void check_navigation_hook_cancels(PageScenario& s) {
  ASSERT_TRUE(s.view->evaluate_script("location.assign('/blocked')"));
  // The hook records the address before it answers, so a cancelled navigation still appears in
  // this log.
  ASSERT_TRUE(s.navigations.wait_contains(s.server.url("/blocked"))) << s.navigations.dump();
  ASSERT_TRUE(s.view->evaluate_script("location.assign('/after')"));
  ASSERT_TRUE(s.loads.wait_contains("w:finished:" + s.server.url("/after"))) << s.loads.dump();
  // The started event of a load the page began names the page being loaded.
  EXPECT_TRUE(s.loads.wait_contains("w:started:" + s.server.url("/after"))) << s.loads.dump();
  // Checked only now because "/after" has finished loading by this point. A request for "/blocked"
  // would have been made before it and would already be in the server's log.
  EXPECT_FALSE(s.server.requests.contains_prefix("GET /blocked")) << s.server.requests.dump();
}

// The engine cannot tell frames apart when it asks; the top-level frame's navigations (and
// their redirects) are reported again once they start, a sub-frame's never.
void check_main_frame_reports(PageScenario& s) {
  ASSERT_TRUE(s.view->evaluate_script("location.assign('/with-frame')"));
  // This is the bare address, logged when the hook is asked about the frame inside the page. The
  // "main" lines checked below come from the second report, made when a top-level load starts.
  ASSERT_TRUE(s.navigations.wait_contains(s.server.url("/framed/"))) << s.navigations.dump();
  ASSERT_TRUE(s.loads.wait_contains("w:finished:" + s.server.url("/with-frame"))) << s.loads.dump();
  EXPECT_TRUE(s.navigations.wait_contains("main " + s.server.url("/with-frame")))
      << s.navigations.dump();
  // The redirect does two jobs. Both of its addresses must be reported as "main", and its finished
  // event comes after the framed page, which gives the absence checks below something to stand on.
  ASSERT_TRUE(s.view->evaluate_script("location.assign('/redirect')"));
  ASSERT_TRUE(s.loads.wait_contains("w:finished:" + s.server.url("/landed"))) << s.loads.dump();
  EXPECT_TRUE(s.navigations.wait_contains("main " + s.server.url("/redirect")))
      << s.navigations.dump();
  EXPECT_TRUE(s.navigations.wait_contains("main " + s.server.url("/landed")))
      << s.navigations.dump();
  // Everything about the framed page was reported before the later loads finished.
  EXPECT_FALSE(s.navigations.contains_prefix("main " + s.server.url("/framed/")))
      << s.navigations.dump();
  // The hook would write "sub " only for a report that states it is not about the main frame.
  EXPECT_FALSE(s.navigations.contains_prefix("sub ")) << s.navigations.dump();
}

void check_new_window_hook(PageScenario& s) {
  ASSERT_TRUE(s.view->evaluate_script("window.open('/popup', '_blank')"));
  ASSERT_TRUE(s.new_windows.wait_contains(s.server.url("/popup"))) << s.new_windows.dump();
  // The hook only notes the address, so the window made in setup must still be the only one, and
  // the server must not have been asked for the page.
  EXPECT_EQ(s.app->windows().size(), 1u);
  EXPECT_FALSE(s.server.requests.contains_prefix("GET /popup")) << s.server.requests.dump();
}

// Compares names only and returns the first match, or null. The pointer leads into the caller's
// vector and is invalid once that vector is replaced.
const Cookie* find_cookie(const std::vector<Cookie>& cookies, const std::string& name) {
  for (const auto& c : cookies) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void check_cookies(PageScenario& s) {
  ASSERT_TRUE(s.view->evaluate_script("location.assign('/setcookie')"));
  ASSERT_TRUE(s.loads.wait_contains("w:finished:" + s.server.url("/setcookie"))) << s.loads.dump();

  auto listed = s.view->cookies();
  ASSERT_TRUE(listed) << listed.error();
  const Cookie* srv = find_cookie(*listed, "srv");
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->value, "1");
  EXPECT_EQ(srv->domain, "127.0.0.1");
  EXPECT_EQ(srv->path, "/");
  // Comparing with a filled optional makes the check fail both when the engine reports the wrong
  // value and when it reports none.
  EXPECT_EQ(srv->http_only, std::optional<bool>(true));
  EXPECT_EQ(srv->same_site, std::optional<SameSite>(SameSite::strict));
  // Only the presence of an expiry is checked, since Max-Age counts from the moment the response
  // arrived.
  EXPECT_TRUE(srv->expires.has_value());
  const Cookie* sess = find_cookie(*listed, "sess");
  ASSERT_NE(sess, nullptr);
  EXPECT_FALSE(sess->expires.has_value()) << "a session cookie has no expiry";

  // The writer's steps, on the event-loop thread, as session restore uses them.
  const std::int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() +
                               7200;
  // The callbacks below run on the loop thread and report through this one-shot: "ok", or the text
  // of what went wrong. The driver waits for it before it looks at the cookies.
  base::OneShot<std::string> written;
  ASSERT_TRUE(s.view->with_cookie_manager([&](Result<CookieManager*> manager) {
    if (!manager) return written.send(manager.error());
    for (const char* name : {"added", "added2"}) {
      auto cookie = (*manager)->create_cookie(name, "v1", "127.0.0.1", "/");
      if (!cookie) return written.send(cookie.error());
      if (!*cookie) return written.send("no cookie object");
      EngineCookie& c = **cookie;
      // The braced list is built in full before the loop body runs, so the four setters have been
      // called before the first answer is examined. The first failed answer is reported and leaves
      // the callback, and when_done() is then not reached.
      for (const Status& st : {c.set_expires(static_cast<double>(expires)), c.set_http_only(false),
                               c.set_secure(false), c.set_same_site(SameSite::lax)})
        if (!st) return written.send(st.error());
      (*manager)->add_or_update(std::move(*cookie));
    }
    (*manager)->when_done([&](std::vector<Status> answers) {
      // Two cookies were written, so two answers must come back; another number is reported as
      // text. An error among the answers replaces that text, and with several errors the last one
      // is kept.
      std::string text = answers.size() == 2 ? "ok" : "answers: " + std::to_string(answers.size());
      for (const auto& a : answers)
        if (!a) text = a.error();
      written.send(text);
    });
  }));
  auto outcome = written.wait_for(step_limit);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(*outcome, "ok");

  listed = s.view->cookies();
  ASSERT_TRUE(listed) << listed.error();
  const Cookie* added = find_cookie(*listed, "added");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->value, "v1");
  // The expiry was handed over as a double and must come back as the same whole second. Seconds
  // since the epoch are far below 2^53, so the conversion loses nothing.
  EXPECT_EQ(added->expires, std::optional<std::int64_t>(expires));
  EXPECT_EQ(added->http_only, std::optional<bool>(false));
  EXPECT_EQ(added->same_site, std::optional<SameSite>(SameSite::lax));
  EXPECT_NE(find_cookie(*listed, "added2"), nullptr);

  // The engine sends the written cookie with the next request.
  ASSERT_TRUE(s.view->navigate(s.server.url("/with-cookies")));
  // The Cookie header can carry several pairs in one line, so the written cookie is looked for
  // anywhere after the "cookie " prefix.
  EXPECT_TRUE(s.server.requests.wait_for([](const auto& l) {
    return std::any_of(l.begin(), l.end(), [](const auto& x) {
      return x.rfind("cookie ", 0) == 0 && x.find("added=v1") != std::string::npos;
    });
  })) << s.server.requests.dump();
  ASSERT_TRUE(s.loads.wait_contains("w:finished:" + s.server.url("/with-cookies")));

  // The pointer leads into the list held by "listed", so it has to be used before the next line
  // replaces that list.
  ASSERT_TRUE(s.view->delete_cookie(*added));
  listed = s.view->cookies();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(find_cookie(*listed, "added"), nullptr);
  // "srv" has to survive, which shows that the deletion took one cookie and not the whole store.
  EXPECT_NE(find_cookie(*listed, "srv"), nullptr);

  ASSERT_TRUE(s.view->clear_browsing_data());
  listed = s.view->cookies();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());

  // The data folder is the user's alone; cookies persist in it.
  struct stat st {};
  ASSERT_EQ(::stat((s.tmp / "webview").c_str(), &st), 0);
  // The mask removes the file-type bits and leaves the permissions. 0700 means no access for the
  // group or for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(s.tmp / "webview" / "cookies.sqlite"));
}

// A file that cannot be opened gives an empty string, just as an empty file does. Comparing with
// the expected text therefore also covers a download that was not written.
std::string read_file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Walks through the download cases in turn, driven by the suffix of the address, on which the hook
// bases its choice of destination. The steps share one page and one log, and the last check
// depends on the page loaded in the middle.
void check_download(PageScenario& s) {
  auto downloads = s.app->downloads_dir();
  ASSERT_TRUE(downloads) << downloads.error();
  ASSERT_TRUE(s.view->evaluate_script("location.assign('/file.bin')"));
  // The hook is first offered the default place, the downloads folder with the name taken from the
  // Content-Disposition header. The finished line below then carries the place the hook chose
  // instead.
  const std::string requested =
      "requested " + s.server.url("/file.bin") + " " + (*downloads / "report.bin").string();
  ASSERT_TRUE(s.downloads.wait_contains(requested)) << s.downloads.dump();
  const std::string finished =
      "finished " + s.server.url("/file.bin") + " " + s.download_target.string() + " ok";
  ASSERT_TRUE(s.downloads.wait_contains(finished)) << s.downloads.dump();
  EXPECT_EQ(read_file_text(s.download_target), "cinevo-download-body");

  // The navigation that turned into the download left no retry behind: a network change
  // would start a pending one at once, ahead of the navigation asked for after it.
  ASSERT_TRUE(s.app->post(
      [] { g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE); }));
  ASSERT_TRUE(s.view->evaluate_script("location.assign('/after-network-change')"));
  ASSERT_TRUE(s.navigations.wait_contains(s.server.url("/after-network-change")))
      << s.navigations.dump();
  // Copied after the later navigation has been seen. A retry would have been started ahead of that
  // one and so would already be in the log.
  const auto navs = s.navigations.lines();
  // Whole lines are compared, so only the bare address counts, which the hook logs once for every
  // time it is asked. A second one would mean that the download's navigation had been tried again.
  EXPECT_EQ(std::count(navs.begin(), navs.end(), s.server.url("/file.bin")), 1)
      << s.navigations.dump();
  ASSERT_TRUE(s.loads.wait_contains("w:finished:" + s.server.url("/after-network-change")));

  // The hook's own placeholder is replaced by the download.
  ASSERT_TRUE(s.view->navigate(s.server.url("/file.bin?reserved")));
  ASSERT_TRUE(s.downloads.wait_contains("finished " + s.server.url("/file.bin?reserved") + " " +
                                        s.targets.reserved.string() + " ok"))
      << s.downloads.dump();
  EXPECT_EQ(read_file_text(s.targets.reserved), "cinevo-download-body");

  // Any other existing destination is refused before the engine could delete it.
  ASSERT_TRUE(s.view->navigate(s.server.url("/file.bin?existing")));
  // "-" stands for a finished event without a path: the refused download has no file of its own to
  // name.
  ASSERT_TRUE(
      s.downloads.wait_contains("finished " + s.server.url("/file.bin?existing") + " - failed"))
      << s.downloads.dump();
  // The file must still hold the text written before the run, so the refusal came before anything
  // touched it.
  EXPECT_EQ(read_file_text(s.targets.existing), "the user's own file");

  // A body cut off half-way is a failed download, whatever the engine thinks of it.
  ASSERT_TRUE(s.view->navigate(s.server.url("/cut.bin")));
  // Unlike the refused download this one did get a destination, so the path is reported together
  // with the failure.
  ASSERT_TRUE(s.downloads.wait_contains("finished " + s.server.url("/cut.bin") + " " +
                                        s.targets.cut.string() + " failed"))
      << s.downloads.dump();

  // No error page took the place of the page that started the downloads.
  ASSERT_TRUE(s.view->evaluate_script("location.assign('/where?from=' + location.pathname)"));
  // location.pathname is read in the page that is on show when the script runs. The downloads must
  // leave that at "/after-network-change", the last real page; an error page would have sent a
  // different path.
  EXPECT_TRUE(s.server.requests.wait_contains("GET /where?from=/after-network-change"))
      << s.server.requests.dump();
  EXPECT_FALSE(s.loads.contains_prefix("w:finished:" + s.server.url("/file.bin")))
      << s.loads.dump();
}

// Builds the application and runs its loop until the test's driver thread asks it to end
// with code 0, then joins the driver.
void run_until_exit(Builder& builder, std::thread& driver) {
  auto app = builder.build(make_context());
  ASSERT_TRUE(app) << app.error();
  // This call is the event loop and blocks the test's thread. It returns after the driver has
  // asked for exit(0), which is why the join comes after it and not before.
  EXPECT_EQ(builder.run(*app, [](const std::shared_ptr<App>&, RunEvent&) {}), 0);
  // The driver is started inside setup. If setup failed before that point there is no thread, and
  // joining would throw.
  if (driver.joinable()) driver.join();
}

// The test's thread becomes the event loop inside run(), while the driver thread started in setup
// carries out the steps. The hooks below record what happens on the loop, and the check functions
// wait on those records.
TEST(GtkBackend, PagesHooksScriptsCookiesAndDownloads) {
  Watchdog watchdog(150s);
  PageScenario s;
  s.tmp = make_temp_dir();
  s.download_target = s.tmp / "saved.bin";
  s.targets = {s.download_target, s.tmp / "reserved.bin", s.tmp / "existing.bin",
               s.tmp / "cut.bin"};
  // The temporary stream is destroyed at the end of the statement, so the text is on file before
  // the run begins.
  std::ofstream(s.targets.existing) << "the user's own file";
  // Declared in the test body but assigned in setup, so that the thread can be joined after the
  // loop has ended.
  std::thread driver;

  auto builder = create_builder({"e2e"});
  builder->on_page_load(
      [&](WebView&, const PageLoadEvent& e) { s.loads.add(page_load_line('a', e)); });
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    s.app = app;
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.title = "pages";
    config.width = 900;
    config.height = 600;
    config.user_agent = "CinevoE2E/1.0";
    // Kept inside the temporary folder, so check_cookies() can look at its permissions and
    // contents, and the clean-up at the end removes it.
    config.data_directory = s.tmp / "webview";
    config.scripts = {{"window.__allFrames = 'yes';", true}, {"window.__topFrame = 'yes';", false}};
    config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
      s.loads.add(page_load_line('w', e));
    };
    config.on_navigation = [&](const Navigation& n) {
      // Asked before the decision: the bare URL; reported once the top-level frame loads it:
      // "main <url>".
      s.navigations.add(n.main_frame ? (*n.main_frame ? "main " : "sub ") + n.url : n.url);
      // Only addresses containing "/blocked" are cancelled. The line is added to the log before
      // this decision, so the driver can see that the question was asked.
      return n.url.find("/blocked") != std::string::npos ? Decision::cancel : Decision::allow;
    };
    config.on_new_window = [&](const std::string& url) { s.new_windows.add(url); };
    config.on_download = [&](WebView&, DownloadEvent& e) {
      if (e.kind == DownloadEvent::Kind::requested) {
        s.downloads.add("requested " + e.url + " " + e.destination.string());
        // The destination is both input and output: the suggested path is logged first, then
        // replaced. The branches below override this default for particular addresses.
        e.destination = s.download_target;
        if (e.url.ends_with("?reserved")) {
          // Opening the stream creates an empty file at the destination, which is the placeholder
          // that the download may replace.
          std::ofstream(s.targets.reserved).flush();
          e.destination = s.targets.reserved;
          // Tells the backend that the file already at the destination belongs to the hook. The
          // "?existing" branch leaves this unset, and that is what makes the second case end in a
          // refusal.
          e.reserved = true;
        } else if (e.url.ends_with("?existing")) {
          e.destination = s.targets.existing;
        } else if (e.url.ends_with("/cut.bin")) {
          e.destination = s.targets.cut;
        }
      } else {
        // The path is optional and is written as "-" when absent, so the line keeps the same three
        // parts.
        s.downloads.add("finished " + e.url + " " + (e.path ? e.path->string() : "-") +
                        (e.success ? " ok" : " failed"));
      }
      return Decision::allow;
    };
    auto window = app->create_window(std::move(config));
    if (!window) return base::fail(window.error());
    s.view = (*window)->webview();
    driver = std::thread([&] {
      // A fatal assertion only returns from the function it stands in. The inner lambda therefore
      // catches failures of its own steps, and the exit request after it still runs, without which
      // the loop would go on. For the same reason the steps are separated by checks for a fatal
      // failure.
      [&] {
        check_app_page_and_scripts(s);
        if (::testing::Test::HasFatalFailure()) return;
        check_navigation_hook_cancels(s);
        if (::testing::Test::HasFatalFailure()) return;
        check_main_frame_reports(s);
        if (::testing::Test::HasFatalFailure()) return;
        check_new_window_hook(s);
        if (::testing::Test::HasFatalFailure()) return;
        check_cookies(s);
        if (::testing::Test::HasFatalFailure()) return;
        check_download(s);
      }();
      (void)s.app->exit(0);
    });
    return {};
  });
  auto app = builder->build(make_context());
  ASSERT_TRUE(app) << app.error();
  const int code = builder->run(*app, [](const std::shared_ptr<App>&, RunEvent&) {});
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  // With an error code the removal reports problems instead of throwing, so a leftover folder does
  // not turn a passed test into a failed one.
  std::error_code ec;
  fs::remove_all(s.tmp, ec);
}

// --- no network --------------------------------------------------------------------------------

// A page left behind is not kept alive in a back/forward cache: going back loads it again,
// with a new request.
TEST(GtkBackend, GoingBackLoadsThePageAgain) {
  Watchdog watchdog(120s);
  TestServer server;
  Log loads;
  std::shared_ptr<App> app_ref;
  std::thread driver;

  auto builder = create_builder({"e2e"});
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    app_ref = app;
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.title = "back";
    config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
      loads.add(page_load_line('w', e));
    };
    auto window = app->create_window(std::move(config));
    if (!window) return base::fail(window.error());
    auto view = (*window)->webview();
    // The view is a local of the setup callback, which returns while the driver is still running.
    // It is captured by value, and the shared pointer keeps it alive; the other captures belong to
    // the test body, which joins the driver.
    driver = std::thread([&, view] {
      [&] {
        // The pages are loaded one after the other, each awaited to the end, so that "/left" is
        // complete before "/next" takes its place in the history.
        for (const char* path : {"/left", "/next"}) {
          ASSERT_TRUE(view->navigate(server.url(path)));
          ASSERT_TRUE(loads.wait_contains("w:finished:" + server.url(path))) << loads.dump();
        }
        ASSERT_TRUE(view->evaluate_script("history.back()"));
        // The first request came from navigate() and the second must come from going back. A page
        // restored from memory would ask the server for nothing, and the count would stay at 1
        // until the limit.
        EXPECT_TRUE(server.requests.wait_count("GET /left", 2)) << server.requests.dump();
      }();
      (void)app_ref->exit(0);
    });
    return {};
  });
  run_until_exit(*builder, driver);
}

int unused_port() {
  // The address is zero-initialised, so its port is 0 and the kernel picks a free one on bind;
  // getsockname() then tells which. The socket is closed without ever listening, so connections to
  // the port are refused until the test puts a server there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(GtkBackend, FailedRemoteLoadKeepsThePageAndIsRetried) {
  Watchdog watchdog(150s);
  // Stays reachable throughout the test. The page reports to it which scheme it was loaded from.
  TestServer probe;
  Log loads;
  Log navigations;
  std::shared_ptr<App> app_ref;
  std::shared_ptr<WebView> view;
  std::thread driver;
  const int port = unused_port();
  const std::string dead = "http://127.0.0.1:" + std::to_string(port) + "/late";
  // The late server and its thread belong to the test body and not to the driver, because they
  // have to outlive the driver and are stopped only after the loop has ended.
  std::unique_ptr<httplib::Server> late_server;
  std::thread late_thread;

  auto builder = create_builder({"e2e"});
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    app_ref = app;
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.title = "retry";
    config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
      loads.add(page_load_line('w', e));
    };
    config.on_navigation = [&](const Navigation& n) {
      // Leaves out the second report of a top-level load, so one attempt adds one line and the
      // counts below are numbers of attempts.
      if (!n.main_frame) navigations.add(n.url);
      return Decision::allow;
    };
    auto window = app->create_window(std::move(config));
    if (!window) return base::fail(window.error());
    view = (*window)->webview();
    driver = std::thread([&] {
      [&] {
        ASSERT_TRUE(loads.wait_contains(std::string("w:finished:") + app_page)) << loads.dump();
        ASSERT_TRUE(view->navigate(dead));
        // The first attempt fails at once (nothing listens); the retry 2 s later is the
        // second navigation to the same address.
        ASSERT_TRUE(navigations.wait_count(dead, 2)) << navigations.dump();
        // A failed attempt must not be reported as a finished page.
        EXPECT_FALSE(loads.contains_prefix("w:finished:" + dead)) << loads.dump();
        // The page on show is still the application page, not an engine error page. Leaving
        // it to tell the server is a new navigation, which also drops the pending retry.
        ASSERT_TRUE(view->evaluate_script("location.assign('" + probe.url("/where") +
                                          "?proto=' + location.protocol)"));
        EXPECT_TRUE(probe.requests.wait_contains("GET /where?proto=" + std::string(scheme) + ":"))
            << probe.requests.dump();
        // Waits for this page to finish before going back to the dead address, so the two
        // navigations do not overlap.
        ASSERT_TRUE(
            loads.wait_contains("w:finished:" + probe.url("/where") + "?proto=" + scheme + ":"))
            << loads.dump();

        // Failing again, and the network comes back while the retries go on.
        ASSERT_TRUE(view->navigate(dead));
        // The count covers the whole log. Two attempts belong to the first round, so four means
        // that the second round has also failed once and been retried.
        ASSERT_TRUE(navigations.wait_count(dead, 4)) << navigations.dump();
        late_server = std::make_unique<httplib::Server>();
        late_server->Get("/late", [](const httplib::Request&, httplib::Response& res) {
          res.set_content("<html><body>late</body></html>", "text/html");
        });
        // Uses the very port that refused the earlier attempts, so a later retry of the unchanged
        // address can now succeed.
        ASSERT_TRUE(late_server->bind_to_port("127.0.0.1", port));
        late_thread = std::thread([&] { late_server->listen_after_bind(); });
        // Allows more than the usual limit, because the time until the next retry comes on top of
        // the load itself.
        EXPECT_TRUE(loads.wait_contains("w:finished:" + dead, 40s)) << loads.dump();
      }();
      (void)app_ref->exit(0);
    });
    return {};
  });
  run_until_exit(*builder, driver);
  // Both checks are needed: a step that failed early leaves the server unset and the thread not
  // started. Stopping has to come before joining, since the thread sits in listen_after_bind().
  if (late_server) late_server->stop();
  if (late_thread.joinable()) late_thread.join();
}

// --- lifecycle: native alpha, the termination signal ---------------------------------------------

// Window commands, close requests, held-back exit requests and the loop's end are contract
// cases; here what only GTK has: native alpha as the compositor allows it, and SIGTERM as an
// exit request.
TEST(GtkBackend, NativeAlphaFollowsTheCompositorAndSigtermIsAnExitRequest) {
  Watchdog watchdog(150s);
  Log loads;
  Log window_events;
  Log run_events;
  // Written by the driver and read by the loop's event handler, hence atomic. A value of 1 means
  // that the next exit request with code 0 is to be held back.
  std::atomic<int> held_sigterm{0};
  std::shared_ptr<App> app_ref;
  std::shared_ptr<Window> window;
  std::thread driver;

  auto builder = create_builder({"e2e"});
  builder->on_window_event([&](Window& w, WindowEvent& e) {
    switch (e.kind) {
      case WindowEvent::Kind::close_requested:
        window_events.add("close " + w.label());
        break;
      case WindowEvent::Kind::focus_changed:
        window_events.add(std::string("focus ") + (e.focused ? "in" : "out"));
        break;
      case WindowEvent::Kind::destroyed:
        window_events.add("destroyed " + w.label());
        break;
    }
  });
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    app_ref = app;
    // The first line of the expected sequence at the end. Setup has to run on the loop thread and
    // before the ready event.
    run_events.add(app->on_main_thread() ? "setup on loop" : "setup elsewhere");
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    // The title doubles as the key by which the opacity check finds this window among the
    // toolkit's toplevels.
    config.title = "lifecycle";
    config.decorations = false;
    config.on_page_load = [&](WebView&, const PageLoadEvent& e) {
      loads.add(page_load_line('w', e));
    };
    auto created = app->create_window(std::move(config));
    if (!created) return base::fail(created.error());
    window = *created;
    driver = std::thread([&] {
      [&] {
        EXPECT_FALSE(app_ref->on_main_thread());
        ASSERT_TRUE(loads.wait_contains(std::string("w:finished:") + app_page)) << loads.dump();

        // From a worker thread, on the application page. The window commands' states, for a
        // frameless window too, are a contract case; bringing a hidden window to the front is
        // reported as the focus coming in.
        ASSERT_TRUE(window->hide());
        // Compared with a complete result, so an error fails the check as well as a wrong answer.
        EXPECT_EQ(window->is_visible(), Result<bool>(false));
        ASSERT_TRUE(window->bring_to_front());
        EXPECT_EQ(window->is_visible(), Result<bool>(true));
        EXPECT_TRUE(window_events.wait_contains("focus in")) << window_events.dump();
        EXPECT_TRUE(window->apply_native_alpha(255));
        // Where half alpha cannot show (no compositor), it is refused and not applied: the
        // page's own dimming is then the only one.
        auto opacity = std::make_shared<base::OneShot<std::pair<bool, double>>>();
        const bool refused = !window->apply_native_alpha(128);
        (void)app_ref->post([opacity] {
          // GTK may only be used from the loop thread, so this runs as a posted task. The list
          // itself is owned by the caller and freed below, but the windows in it are not.
          GList* all = gtk_window_list_toplevels();
          for (GList* it = all; it; it = it->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
            if (t && std::string_view(t) == "lifecycle")
              opacity->send({gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(it->data))) !=
                                 FALSE,
                             gtk_widget_get_opacity(GTK_WIDGET(it->data))});
          }
          g_list_free(all);
        });
        // The one-shot is held by a shared pointer on both sides, so it stays valid for the task
        // even if this wait gives up first.
        const auto seen = opacity->wait_for(step_limit);
        ASSERT_TRUE(seen);
        // The first value says whether the screen is composited. Half alpha must be refused
        // exactly when it is not.
        EXPECT_EQ(refused, !seen->first);
        // With a compositor the opacity is 128 / 255, about 0.502. Without one the refused call
        // must have left it at 1.0.
        EXPECT_DOUBLE_EQ(seen->second, seen->first ? 128 / 255.0 : 1.0);
        EXPECT_TRUE(window->apply_native_alpha(255));
        EXPECT_TRUE(window->set_focus());

        // SIGTERM is an exit request with code 0; this one is held back.
        held_sigterm = 1;
        ::kill(::getpid(), SIGTERM);
        // Waits until the held request has gone through the handler. The exit with 7 after this
        // block is then a second, separate request.
        ASSERT_TRUE(run_events.wait_contains("exit_requested 0")) << run_events.dump();
      }();
      (void)app_ref->exit(7);
    });
    return {};
  });
  auto app = builder->build(make_context());
  ASSERT_TRUE(app) << app.error();
  const int code = builder->run(*app, [&](const std::shared_ptr<App>&, RunEvent& e) {
    switch (e.kind) {
      case RunEvent::Kind::ready:
        run_events.add("ready");
        break;
      case RunEvent::Kind::exit_requested:
        run_events.add("exit_requested " + std::to_string(e.code.value_or(-1)));
        // exchange() uses up the hold, so it works for one request only. The later request carries
        // code 7, fails the first condition and goes through.
        if (e.code == 0 && held_sigterm.exchange(0) == 1) e.prevent_exit = true;
        break;
      case RunEvent::Kind::exit:
        run_events.add("exit " + std::to_string(e.code.value_or(-1)));
        break;
    }
  });
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 7);
  const auto events = run_events.lines();
  // The whole sequence is compared, so an extra event fails as well as a missing one. The held
  // request for code 0 must not be followed by an "exit 0".
  const std::vector<std::string> expected = {"setup on loop", "ready", "exit_requested 0",
                                             "exit_requested 7", "exit 7"};
  EXPECT_EQ(events, expected) << run_events.dump();
}

// --- tray ------------------------------------------------------------------------------------

struct MenuEntry {
  int id = 0;
  std::string label;
  // The defaults apply when the menu server leaves a property out, because the lookups in
  // collect_entries() then change nothing.
  bool enabled = true;
  bool visible = true;
  std::string toggle;  // "", "checked" or "unchecked"
  bool separator = false;
};

// Flattens the menu tree depth first, a parent before its children, so the entries come out in the
// order in which they are shown. The root has id 0 and is passed over, but its children are still
// visited.
void collect_entries(GVariant* node, std::vector<MenuEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand out new references to the properties and children without unpacking them.
  // Both are released at the end of the function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (id != 0) {
    MenuEntry e;
    e.id = id;
    // "&s" borrows the text from the property dictionary, so it is not freed here and must be
    // copied before the dictionary is released.
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
    if (g_variant_lookup(props, "type", "&s", &text))
      e.separator = std::string(text) == "separator";
    // The property exists only for entries that can be ticked. Without it the toggle stays empty;
    // with it, 1 means checked and other values count as unchecked.
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state))
      e.toggle = state == 1 ? "checked" : "unchecked";
    out.push_back(e);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    // Children arrive wrapped in a variant and have to be unwrapped before they have the shape
    // this function unpacks. Wrapper and content are separate references.
    GVariant* inner = g_variant_get_variant(child);
    collect_entries(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// The tray menu as a tray host sees it over D-Bus.
std::vector<MenuEntry> menu_layout(GDBusConnection* bus, const std::string& menu_path,
                                   bool quiet = false) {
  std::vector<MenuEntry> out;
  GError* error = nullptr;
  // The call goes to this connection's own bus name: the tray is served from this same process. It
  // blocks, so it belongs on the driver thread while the loop thread stays free to answer. The
  // arguments ask for the tree from the root, without a depth limit and with no restriction on
  // properties.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, g_dbus_connection_get_unique_name(bus), menu_path.c_str(), "com.canonical.dbusmenu",
      "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    // While the test is polling, an error only means that the menu is not exported yet. The quiet
    // flag keeps such attempts from failing the test, and the caller sees an empty list.
    if (!quiet) ADD_FAILURE() << "GetLayout: " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return out;
  }
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  collect_entries(layout, out);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// Makes a blocking call to an object of this process. A failure is recorded as a test failure
// right here, so callers may ignore the result. With "out" given, a successful reply passes to the
// caller, who has to release it; on failure "out" is left untouched.
bool call_own(GDBusConnection* bus, const std::string& path, const char* iface, const char* method,
              GVariant* args, GVariant** out = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, g_dbus_connection_get_unique_name(bus),
                                                path.c_str(), iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << method << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  if (out)
    *out = reply;
  else
    g_variant_unref(reply);
  return true;
}

// Sends the event a tray host would send when the user picks the entry. The id comes from a layout
// read earlier and belongs to that menu only.
void click(GDBusConnection* bus, const std::string& menu_path, int id) {
  call_own(bus, menu_path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

// Properties come back as a variant inside the reply, so two references have to be released, and
// the text is copied before that. An empty result means the call failed, which matches none of the
// expected states.
std::string item_status(GDBusConnection* bus, const std::string& item_path) {
  GVariant* reply = nullptr;
  if (!call_own(bus, item_path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"), &reply))
    return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string status = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return status;
}

// Returns a pointer into the given list, or null if the label is missing. It must not be used
// after the list has been read anew.
const MenuEntry* entry(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const auto& e : entries) {
    if (e.label == label) return &e;
  }
  return nullptr;
}

// A one-pixel PNG: the icon file goes to the private runtime folder.
const std::vector<std::uint8_t> png = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(GtkBackend, TrayMenuOverDBusReportsChoicesAndFollowsChanges) {
  Watchdog watchdog(120s);
  Log chosen;
  Log icon_events;
  std::shared_ptr<App> app_ref;
  std::shared_ptr<TrayIcon> tray;
  std::thread driver;
  const std::string item_path = "/StatusNotifierItem";
  const std::string menu_path = "/MenuBar";

  auto builder = create_builder({"e2e"});
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    app_ref = app;
    TrayConfig config;
    config.id = "e2e_tray";
    config.icon.png = png;
    config.tooltip = "Cinevo E2E";
    config.menu_on_left_click = false;
    config.menu = {{MenuItem::Kind::normal, "show", "Show Cinevo", true, false},
                   {MenuItem::Kind::separator, "", "", true, false},
                   {MenuItem::Kind::check, "start-minimised", "Start Minimised", true, true},
                   {MenuItem::Kind::normal, "version", "Version 1.2.3", false, false},
                   {MenuItem::Kind::normal, "quit", "Quit", true, false}};
    // Choosing an entry is only noted here. The test can therefore click "Quit" without ending the
    // run.
    config.on_menu = [&](const std::string& id) { chosen.add(id); };
    config.on_icon_event = [&](const TrayIconEvent& e) {
      icon_events.add(std::string(e.kind == TrayIconEvent::Kind::click ? "click" : "other") +
                      (e.button == TrayIconEvent::Button::left ? " left" : " other") +
                      (e.state == TrayIconEvent::State::up ? " up" : " down"));
    };
    auto created = app->create_tray(std::move(config));
    if (!created) return base::fail(created.error());
    tray = *created;
    driver = std::thread([&] {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      [&] {
        ASSERT_NE(bus, nullptr);
        EXPECT_EQ(app_ref->tray_by_id("e2e_tray"), tray);
        EXPECT_EQ(app_ref->tray_by_id("other"), nullptr);
        // No watcher runs on this bus: nothing shows the icon.
        EXPECT_FALSE(tray->shown());
        // The menu is exported once the menu server has the connection.
        std::vector<MenuEntry> entries;
        // Polls for up to 100 rounds of 100 ms, about ten seconds, and stops at the first layout
        // that is not empty.
        for (int i = 0; i < 100 && entries.empty(); ++i) {
          entries = menu_layout(bus, menu_path, true);
          if (entries.empty()) std::this_thread::sleep_for(100ms);
        }
        // The separator counts as an entry, the root does not.
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_TRUE(entries[1].separator);
        const MenuEntry* check = entry(entries, "Start Minimised");
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(check->toggle, "checked");
        const MenuEntry* version = entry(entries, "Version 1.2.3");
        ASSERT_NE(version, nullptr);
        EXPECT_FALSE(version->enabled);
        EXPECT_EQ(item_status(bus, item_path), "Active");

        click(bus, menu_path, entry(entries, "Quit")->id);
        click(bus, menu_path, check->id);
        // The clicks were sent in order and this is the second, so once it has arrived the first
        // must be in the log too. The exact comparison below then checks both order and number.
        ASSERT_TRUE(chosen.wait_count("start-minimised", 1)) << chosen.dump();
        EXPECT_EQ(chosen.lines(), (std::vector<std::string>{"quit", "start-minimised"}));

        // A new menu replaces the old one; its initial check state is not a choice.
        ASSERT_TRUE(tray->set_menu(
            {{MenuItem::Kind::check, "start-minimised", "Start Minimised", true, false},
             {MenuItem::Kind::normal, "extra:refresh", "Refresh", true, false}}));
        entries = menu_layout(bus, menu_path);
        // Reading the layout again has replaced the list, so the pointers to the old entries are
        // no longer valid and are not used from here on.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].toggle, "unchecked");
        click(bus, menu_path, entry(entries, "Refresh")->id);
        ASSERT_TRUE(chosen.wait_count("extra:refresh", 1)) << chosen.dump();
        // Quit, start-minimised and refresh make three. If setting up the new menu had reported
        // its check state as a choice, there would be four.
        EXPECT_EQ(chosen.lines().size(), 3u) << chosen.dump();

        // A middle click and scrolling do nothing; the primary click is a left click.
        call_own(bus, item_path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                 g_variant_new("(ii)", 0, 0));
        call_own(bus, item_path, "org.kde.StatusNotifierItem", "Scroll",
                 g_variant_new("(is)", 1, "vertical"));
        call_own(bus, item_path, "org.kde.StatusNotifierItem", "Activate",
                 g_variant_new("(ii)", 0, 0));
        EXPECT_TRUE(icon_events.wait_contains("click left up")) << icon_events.dump();
        // The middle click and the scroll were sent before the primary click. An event of theirs
        // would stand ahead of it in the log and break this exact comparison.
        EXPECT_EQ(icon_events.lines(), std::vector<std::string>{"click left up"});

        ASSERT_TRUE(tray->set_visible(false));
        EXPECT_EQ(item_status(bus, item_path), "Passive");
      }();
      // Outside the inner lambda, so the connection is released even when one of the assertions
      // above returned early.
      if (bus) g_object_unref(bus);
      (void)app_ref->exit(0);
    });
    return {};
  });
  auto app = builder->build(make_context());
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(builder->run(*app, [](const std::shared_ptr<App>&, RunEvent&) {}), 0);
  if (driver.joinable()) driver.join();
}

// The item's bus name held by another connection refuses the icon with one step before the
// cause, as every create_tray failure reads, and registers nothing: the next icon, under a
// name of its own, is made.
TEST(GtkBackend, ATakenBusNameRefusesTheTrayIconUnderOneStep) {
  Watchdog watchdog(60s);
  std::shared_ptr<App> app_ref;
  std::thread driver;

  auto builder = create_builder({"e2e"});
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    app_ref = app;
    driver = std::thread([&] {
      // g_bus_get_sync() would return the connection this whole process shares. Holding the name
      // against the application takes a connection with an identity of its own, so one is opened
      // from the bus address.
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusConnection* other =
          address ? g_dbus_connection_new_for_address_sync(
                        address,
                        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                        nullptr, nullptr, nullptr)
                  : nullptr;
      g_free(address);
      [&] {
        ASSERT_NE(other, nullptr);
        // The name this process's first icon asks for.
        const std::string name =
            "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        GVariant* reply = g_dbus_connection_call_sync(
            other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // Without this check the name might belong to someone else and the refusal below would
        // prove nothing.
        ASSERT_EQ(answer, 1u);  // primary owner

        TrayConfig config;
        config.id = "e2e_tray";
        config.icon.png = png;
        config.menu = {{MenuItem::Kind::normal, "quit", "Quit", true, false}};
        // The configuration is passed without a move because the same one is used again for the
        // second attempt.
        auto refused = app_ref->create_tray(config);
        ASSERT_FALSE(refused);
        // The text is compared in full: one step, "bus name", between the general prefix and the
        // cause.
        EXPECT_EQ(refused.error(), "tray icon: bus name: " + name + " is taken");
        EXPECT_EQ(app_ref->tray_by_id("e2e_tray"), nullptr);
        // The same id works at once although the name is still held, which shows that the refused
        // icon left nothing registered and that this one asks for a different name.
        auto made = app_ref->create_tray(config);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(app_ref->tray_by_id("e2e_tray"), *made);
      }();
      if (other) {
        // Closing the connection gives up the bus name. This stands outside the inner lambda and
        // so also happens after a failed assertion.
        g_dbus_connection_close_sync(other, nullptr, nullptr);
        g_object_unref(other);
      }
      (void)app_ref->exit(0);
    });
    return {};
  });
  run_until_exit(*builder, driver);
}

// --- facilities --------------------------------------------------------------------------------

// A stand-in for the desktop's notification service, on a bus connection and a thread of its
// own, recording every notification as "app|summary|body".
class NotificationServer {
 public:
  // Starts the service and waits until serve() has said whether it owns the name. After that the
  // context and loop pointers are set, and the destructor may read them.
  NotificationServer() {
    thread_ = std::thread([this] { serve(); });
    ready_.wait_for(step_limit);
  }
  ~NotificationServer() {
    // No loop means that the name was not obtained; the thread then ends by itself and only has to
    // be joined.
    if (loop_) {
      GMainLoop* loop = loop_;
      // serve() announces itself before it enters the loop, so a quit called directly from here
      // could come too early and be lost. Queued in the loop's own context, it is carried out only
      // once the loop is running.
      g_main_context_invoke(
          context_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    thread_.join();
  }
  // Does not wait: the constructor has already done so. No answer counts as not listening.
  bool listening() { return ready_.wait_for(0ms).value_or(false); }

  Log notes;

 private:
  // GDBus checks and unpacks incoming calls by this description, so the argument order given here
  // decides the positions that on_call() reads.
  static constexpr char xml[] =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  // Runs on the service's own thread. The data pointer is the server itself, as given when the
  // object was registered.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string name = method;
    if (name == "Notify") {
      // Arguments 0, 3 and 4 are the application's name, the summary and the body. The texts are
      // borrowed from the parameters and copied when the line is put together.
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      self->notes.add(std::string(app) + "|" + summary + "|" + body);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetCapabilities") {
      // Only "body" is offered and not markup, so a sender has to pass the text unescaped.
      // DesktopFacilities checks this with a body that contains "&" and "<b>".
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "stand-in", "cinevo", "1", "1.2"));
    } else {
      // Still answers, with an empty reply. Without an answer the caller would wait until its
      // time-out.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    context_ = g_main_context_new();
    // Has to come before the connection is opened and the object registered, because GDBus
    // delivers calls to the context that was the thread's default at registration.
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    bool ok = false;
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // also finds something to call.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        ok = answer == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    // Created before the one-shot below is sent, since the constructor returns on that signal and
    // the destructor then decides by this pointer.
    if (ok) loop_ = g_main_loop_new(context_, FALSE);
    ready_.send(ok);
    if (ok) g_main_loop_run(loop_);
    // The connection goes first, while its context still exists. The context is then popped by the
    // thread that pushed it, and released last.
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    if (loop_) g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The thread is started in the constructor's body and not in the initialisers, so the members
  // declared after it are ready before serve() touches them.
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  base::OneShot<bool> ready_;
};

// Gives an empty string while the file does not exist yet, which lets a polling check call it
// before anything has been written.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Closes the message box titled `title` with OK once it shows; what it said, or "".
std::string answer_message_box(App& app, const std::string& title) {
  // Each round posts one scan of the open windows to the loop thread and waits for its result.
  // Rounds repeat until a box has been found or the limit has passed.
  std::string seen;
  eventually([&] {
    base::OneShot<std::string> found;
    if (!app.post([&found, title] {
          std::string text;
          GList* all = gtk_window_list_toplevels();
          for (GList* it = all; it; it = it->next) {
            if (!GTK_IS_MESSAGE_DIALOG(it->data)) continue;
            const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
            // A box counts only once it is visible and bears the right title; until then the scan
            // finds nothing and another round follows.
            if (!t || title != t || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
            gchar* said = nullptr;
            g_object_get(it->data, "text", &said, nullptr);
            // The modal state is added to the text, so one comparison in the test covers both. The
            // property text is a copy, hence the g_free() below.
            text = std::string(said ? said : "") +
                   (gtk_window_get_modal(GTK_WINDOW(it->data)) ? " (modal)" : "");
            g_free(said);
            // The response comes after the text has been read, because answering can close the box
            // and take its contents with it.
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
          }
          g_list_free(all);
          found.send(text);
        }))
      return true;  // the loop is gone: nothing more to answer
    // A scan that found no box sends an empty text, and a scan that did not report in time is
    // treated the same way.
    seen = found.wait_for(step_limit).value_or("");
    return !seen.empty();
  });
  return seen;
}

TEST(GtkBackend, DesktopFacilities) {
  Watchdog watchdog(120s);
  std::shared_ptr<App> app_ref;
  std::thread driver;

  auto builder = create_builder({"e2e"});
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    app_ref = app;
    driver = std::thread([&] {
      [&] {
        App& a = *app_ref;
        // Notifications: an error as text without a service, shown with one.
        auto none = a.notify("Nobody", "listens");
        // Has to come before the server below is created, while no service on the bus can take the
        // notification.
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().rfind("notify: ", 0), 0u) << none.error();
        // Serves until the end of the inner lambda, so the other facilities below run with the
        // service present.
        NotificationServer server;
        ASSERT_TRUE(server.listening());
        auto shown = a.notify("Cinevo E2E download complete", "report.pdf saved to Downloads");
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_TRUE(server.notes.wait_contains(
            "Cinevo E2E|Cinevo E2E download complete|report.pdf saved to Downloads"))
            << server.notes.dump();
        // This service reads no markup: the body goes as it is.
        ASSERT_TRUE(a.notify_with_action("Done", "Tom & Jerry <b>.txt saved", [] {}));
        EXPECT_TRUE(server.notes.wait_contains("Cinevo E2E|Done|Tom & Jerry <b>.txt saved"))
            << server.notes.dump();

        // Showing a file with no file manager on the bus opens its folder with the default
        // handler for folders, here a script that writes down what it was given.
        const fs::path tmp = make_temp_dir();
        const fs::path folder_log = tmp / "opened.txt";
        const fs::path script = tmp / "open-folder.sh";
        // The script writes its first argument and a newline to the log file. What the handler was
        // given can then be read back from there.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << folder_log.string()
                              << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        // The XDG variables have to be set by whoever starts the test, since a null from getenv()
        // cannot be made into a path. The files written here go into those folders and register
        // the script as the default handler for folders.
        const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
        fs::create_directories(apps);
        std::ofstream(apps / "cinevo-e2e-folders.desktop")
            << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << script.string()
            << " %u\nMimeType=inode/directory;\n";
        std::ofstream(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list")
            << "[Default Applications]\ninode/directory=cinevo-e2e-folders.desktop\n";
        // Only the folder is created; report.pdf itself does not exist here.
        fs::create_directories(tmp / "Downloads");
        ASSERT_TRUE(a.show_in_file_manager(tmp / "Downloads" / "report.pdf"));
        // The handler gets the folder as a path or as a URI, as GIO sees fit.
        const std::string folder = (tmp / "Downloads").string();
        // The handler is a separate process and writes its file some time after the call has
        // returned, so the result is polled for.
        EXPECT_TRUE(eventually([&] {
          const std::string got = read_text(folder_log);
          return got == folder + "\n" || got == "file://" + folder + "\n";
        })) << read_text(folder_log);
        std::error_code ec;
        fs::remove_all(tmp, ec);

        // Launch at log-on: an XDG autostart entry naming this very program.
        const fs::path entry = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" /
                               (std::string(scheme) + ".desktop");
        EXPECT_EQ(a.autostart_enabled(), Result<bool>(false));
        ASSERT_TRUE(a.set_autostart(true));
        EXPECT_EQ(a.autostart_enabled(), Result<bool>(true));
        const std::string text = read_text(entry);
        EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
        // The newlines on both sides make this match a whole line, so an additional argument or a
        // longer path would fail. The link in /proc gives the real path of the running program.
        EXPECT_NE(text.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"),
                  std::string::npos)
            << text;
        struct stat st {};
        ASSERT_EQ(::stat(entry.c_str(), &st), 0);
        // The owner may write and everyone may read: 0644 once the file-type bits are masked off.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        ASSERT_TRUE(a.set_autostart(false));
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_EQ(a.autostart_enabled(), Result<bool>(false));
        // Switching off what is already off has to succeed too.
        EXPECT_TRUE(a.set_autostart(false));

        // No installer hand-off on this system.
        auto opened = a.shell_open("/tmp/setup.exe", "/S");
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().find("Linux"), std::string::npos) << opened.error();

        // Named threads carry the first 15 characters of their name.
        base::OneShot<std::string> comm;
        // The name is read inside the new thread, through that thread's own entry in /proc.
        // "a-very-long-thr" is 15 characters long, and the kernel adds the newline.
        ASSERT_TRUE(a.spawn("a-very-long-thread-name", [&comm] {
          comm.send(read_text("/proc/self/task/" + std::to_string(::gettid()) + "/comm"));
        }));
        EXPECT_EQ(comm.wait_for(step_limit), std::optional<std::string>("a-very-long-thr\n"));
        EXPECT_EQ(a.process_id(), ::getpid());

        // A message box from a worker waits until it is answered.
        std::string said;
        // The call below blocks this thread until the box is answered, so the one that answers has
        // to be started first. Its join comes before the text is read.
        std::thread answer([&] { said = answer_message_box(a, "Update"); });
        a.message_box("Update", "Cinevo is up to date.");
        answer.join();
        EXPECT_EQ(said, "Cinevo is up to date. (modal)");
      }();
      (void)app_ref->exit(0);
    });
    return {};
  });
  run_until_exit(*builder, driver);
}

// The launch-at-log-on entry is replaced whole: what sits at its name (a link, an empty entry,
// a temporary file of a killed write) never decides what is written or read, and a write that
// fails (a full disk; here a file-size limit) leaves the old entry or none, never a torn one.
TEST(GtkBackend, LaunchAtLogOnEntryIsReplacedWhole) {
  Watchdog watchdog(120s);
  std::shared_ptr<App> app_ref;
  std::thread driver;

  auto builder = create_builder({"e2e"});
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    app_ref = app;
    driver = std::thread([&] {
      [&] {
        App& a = *app_ref;
        const fs::path dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart";
        const fs::path entry = dir / (std::string(scheme) + ".desktop");
        // Lies outside the autostart folder and is the target of the link in the first case. Its
        // text must stay unchanged, or something was written through the link.
        const fs::path menu_entry = fs::path(std::getenv("XDG_CONFIG_HOME")) / "menu.desktop";
        const std::string menu_text = "[Desktop Entry]\nName=Menu\nExec=other\n";
        std::error_code ec;
        fs::create_directories(dir, ec);
        auto is_ours = [&] {
          return read_text(entry).find("\nExec=" + fs::read_symlink("/proc/self/exe").string() +
                                       "\n") != std::string::npos;
        };
        // Removing the entry takes away a link itself and not what it points to. A missing entry
        // is no problem, as the error goes into the code.
        auto reset = [&] {
          fs::remove(entry, ec);
          std::ofstream(menu_entry) << menu_text;
        };
        struct Case {
          const char* name;
          std::function<void()> arrange;
          bool enabled_before;
        };
        // The last value is what must be reported before anything is written. A link to a working
        // entry counts as enabled, while a dangling link, an empty entry or a mere temporary file
        // does not.
        const Case cases[] = {
            {"a link to another entry",
             [&] { fs::create_symlink(menu_entry, entry); }, true},
            {"a dangling link", [&] { fs::create_symlink(dir / "gone.desktop", entry); }, false},
            {"an empty entry, as a full disk left it",
             [&] { std::ofstream(entry).flush(); }, false},
            {"a temporary file of a killed write",
             [&] {
               // The leftover bears this process's own id. After the entry has been written, the
               // directory check below must not find it any more.
               std::ofstream(entry.string() + ".tmp." + std::to_string(::getpid())) << "[Desk";
             },
             false},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          reset();
          c.arrange();
          EXPECT_EQ(a.autostart_enabled(), Result<bool>(c.enabled_before));
          ASSERT_TRUE(a.set_autostart(true));
          EXPECT_EQ(a.autostart_enabled(), Result<bool>(true));
          // symlink_status() does not follow links, so a link left at the entry's name fails here
          // even if it leads to a regular file.
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
          EXPECT_TRUE(is_ours()) << read_text(entry);
          EXPECT_EQ(read_text(menu_entry), menu_text);  // never written through
          // Writing through the dangling link would have created this file.
          EXPECT_FALSE(fs::exists(dir / "gone.desktop"));
          // The folder may hold the entry and nothing else, so temporary files must be gone as
          // well.
          for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename(), entry.filename()) << "left behind";
        }

        // A write that cannot finish: no entry stays none, an entry stays as it was.
        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // Going over the file-size limit raises this signal, which would end the process. With the
        // signal ignored, the write fails with an error instead, as it would on a full disk.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        // The limit applies to the whole process, so it is lowered for one step only and restored
        // straight afterwards. Only the soft limit changes, because a lowered hard limit could not
        // be raised again without privileges.
        auto with_tiny_files = [&](const std::function<void()>& step) {
          struct rlimit tiny = old_limit;
          // 16 bytes is the length of "[Desktop Entry]" with its newline, so an entry that also
          // has an Exec line cannot fit.
          tiny.rlim_cur = 16;
          ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
          step();
          ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        };
        reset();
        with_tiny_files([&] { EXPECT_FALSE(a.set_autostart(true)); });
        // Asks about the name itself without following a link, so a dangling link would count as
        // something left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
        EXPECT_EQ(a.autostart_enabled(), Result<bool>(false));
        ASSERT_TRUE(a.set_autostart(true));
        // The complete entry written without the limit. The failed rewrite below must leave it
        // byte for byte the same.
        const std::string before = read_text(entry);
        with_tiny_files([&] { EXPECT_FALSE(a.set_autostart(true)); });
        EXPECT_EQ(read_text(entry), before);
        EXPECT_EQ(a.autostart_enabled(), Result<bool>(true));
        std::signal(SIGXFSZ, old_handler);
        for (const auto& e : fs::directory_iterator(dir))
          EXPECT_EQ(e.path().filename(), entry.filename()) << "left behind";
        ASSERT_TRUE(a.set_autostart(false));
        EXPECT_EQ(read_text(menu_entry), menu_text);
      }();
      (void)app_ref->exit(0);
    });
    return {};
  });
  run_until_exit(*builder, driver);
}

// --- single instance ---------------------------------------------------------------------------

// Starts this program again as a second launch in `cwd`; returns its exit status or -1.
int launch_second_copy(const fs::path& cwd, const std::string& marker) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The folder is changed before the program is started, so the second copy reports it as its
    // own. Between fork and exec only simple system calls are made, because the other threads do
    // not exist in the child. _exit() leaves without running the parent's exit handlers, and its
    // codes differ from those of the helper.
    if (::chdir(cwd.c_str()) != 0) ::_exit(5);
    const char* argv[] = {"/proc/self/exe", "--second-instance-helper", marker.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(6);
  }
  if (pid < 0) return -1;
  // Polls for up to 300 rounds of 100 ms, 30 seconds. An end by a signal counts as -1. A copy that
  // is still running after that is killed and collected, so no process is left behind.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(GtkBackend, SecondLaunchHandsItsArgumentsToTheRunningCopyAndEnds) {
  Watchdog watchdog(120s);
  Log launches;
  Log threads;
  std::thread driver;
  std::shared_ptr<App> app_ref;
  // The second copy reports its folder with links resolved, so the expected path has to be
  // resolved in the same way.
  const fs::path cwd = fs::canonical(make_temp_dir());

  auto builder = create_builder({"e2e"});
  builder->single_instance([&](const std::shared_ptr<App>& app, std::vector<std::string> args,
                               std::string dir) {
    // The callback belongs on the loop thread although the launch comes from another process; the
    // driver compares this line later.
    threads.add(app->on_main_thread() ? "on loop" : "elsewhere");
    std::string line = "cwd=" + dir;
    for (const auto& a : args) line += " [" + a + "]";
    launches.add(line);
  });
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    app_ref = app;
    driver = std::thread([&] {
      [&] {
        // 0 can only come from the hand-over, since the helper returns 3 or 4 if building comes
        // back to it.
        EXPECT_EQ(launch_second_copy(cwd, "marker arg"), 0);
        ASSERT_TRUE(launches.wait_for([](const auto& l) { return !l.empty(); })) << "no launch";
        const auto line = launches.lines().front();
        EXPECT_EQ(line, "cwd=" + cwd.string() +
                            " [/proc/self/exe] [--second-instance-helper] [marker arg]");
        EXPECT_EQ(threads.lines(), std::vector<std::string>{"on loop"});
        // Setup opens no window here, and being told of a second launch must not open one either.
        EXPECT_TRUE(app_ref->windows().empty());
      }();
      (void)app_ref->exit(0);
    });
    return {};
  });
  run_until_exit(*builder, driver);
  // The socket is gone with the run, so the next launch becomes the running copy.
  const fs::path socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / identifier / "instance.sock";
  EXPECT_FALSE(fs::exists(socket));
  std::error_code ec;
  fs::remove_all(cwd, ec);
}

// --- restart -----------------------------------------------------------------------------------

void append_line(const std::string& file, const std::string& line) {
  // The file is opened and closed for one line, so the text has left the buffer before a restart
  // replaces the process image, which would otherwise discard it.
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
}

// Runs in a child process: an application that restarts itself from a worker thread. The
// restarted image (same process) is the restart helper below.
int restart_scenario(const std::string& file) {
  // These arguments are what the restarted program gets, so main() leads it to restart_helper()
  // with the same file.
  auto builder = create_builder({"cinevo-e2e", "--restart-helper", file});
  std::thread worker;
  builder->setup([&](const std::shared_ptr<App>& app) -> Status {
    worker = std::thread([app] { app->restart(); });
    // A successful restart replaces the process and leaves nobody to join the thread. Destroying
    // it while still joinable would end the program.
    worker.detach();
    return {};
  });
  auto app = builder->build(make_context());
  if (!app) return 4;
  builder->run(*app, [&](const std::shared_ptr<App>&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::exit_requested) {
      append_line(file, "exit_requested restart=" + std::to_string(e.restart));
      e.prevent_exit = true;  // a restart goes ahead all the same
    }
  });
  // A code of its own, so the parent can tell a run that returned from the helper's 0 and from a
  // failed build.
  return 5;  // the run should never come back
}

int restart_helper(const std::string& file) {
  append_line(file, "restarted pid=" + std::to_string(::getpid()));
  return 0;
}

TEST(GtkBackend, RestartRunsTheExitRequestAndReplacesTheProcess) {
  Watchdog watchdog(90s);
  const fs::path dir = make_temp_dir();
  const std::string file = (dir / "restart.log").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The scenario needs a fresh process, because it replaces its own image and must not take the
    // test along. /proc/self/exe makes the child start this same program.
    const char* argv[] = {"/proc/self/exe", "--restart-scenario", file.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(6);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  // The predicate also collects the child. That works once only, which is enough because
  // eventually() stops at the first success.
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  ASSERT_TRUE(WIFEXITED(status));
  // This 0 is the return value of restart_helper(), reached only after the restart; the scenario
  // itself returns 4 or 5.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The exit request must come once and before the restart. The same process id in the second line
  // shows that the image was replaced and no new process started.
  EXPECT_EQ(read_text(file),
            "exit_requested restart=1\nrestarted pid=" + std::to_string(pid) + "\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The second launch: building hands the launch over and ends the process with 0.
int second_instance_helper(int argc, char** argv) {
  // The complete argument list is passed on, program name and mode switch included, because the
  // running copy is expected to receive it unchanged.
  auto builder = create_builder(std::vector<std::string>(argv, argv + argc));
  // The callback can be empty: this copy is meant to hand its launch over and not to receive any.
  builder->single_instance({});
  auto app = builder->build(make_context());
  // Reached only if building did not end the process: 3 if this copy became an application of its
  // own, 4 if building failed.
  return app ? 3 : 4;
}

}  // namespace
}  // namespace cinevo::platform

int main(int argc, char** argv) {
  // The helper modes are decided before the test framework is initialised, so a child started by a
  // test runs its one task and no tests.
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "--second-instance-helper")
    return cinevo::platform::second_instance_helper(argc, argv);
  // The two restart modes need a file name as well. Without one the program goes on to run the
  // tests.
  if (mode == "--restart-scenario" && argc >= 3) return cinevo::platform::restart_scenario(argv[2]);
  if (mode == "--restart-helper" && argc >= 3) return cinevo::platform::restart_helper(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
