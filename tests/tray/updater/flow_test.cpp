// The update flow on the fake backend, against an HTTPS release host on loopback with
// packages signed by the minisign tool.
#include "tray/updater/flow.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/tray/updater/support.h"
#include "tray/tray.h"
#include "tray/updater/updater.h"

namespace cinevo::tray {
namespace {

using nlohmann::json;
using platform::fake::FakeApp;
using namespace std::chrono_literals;

// What the listeners of one application saw; shared with threads that may outlive a test.
struct Seen {
  // Guards the list, since a listener may be called on another thread than the one reading it.
  std::mutex lock;
  std::vector<std::string> statuses;
  void add(const std::string& s) {
    std::lock_guard g(lock);
    statuses.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard g(lock);
    return statuses;
  }
};

// Builds the exact payload text. The JSON library writes keys in sorted order, so
// status("checking", std::nullopt) gives {"detail":null,"status":"checking"}.
std::string status(const std::string& name, const std::optional<std::string>& detail) {
  return json{{"detail", detail ? json(*detail) : json(nullptr)}, {"status", name}}.dump();
}

// A gate the release host's handlers wait at until the test opens it (bounded).
struct Gate {
  // Guards the counters below as well as the flag; the handlers take it themselves when they
  // count.
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  int in_flight = 0;
  // The highest overlap seen: 2 shows that two requests ran side by side, 1 that they took turns.
  int max_in_flight = 0;
  void wait() {
    std::unique_lock g(lock);
    // The limit keeps a handler from blocking for good when a test fails before opening the gate.
    // Once open, the gate stays open and later callers pass straight through.
    cv.wait_for(g, 10s, [&] { return open; });
  }
  void release() {
    // Setting the flag under the lock means a waiter cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard g(lock);
    open = true;
    cv.notify_all();
  }
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  // One signing tool serves the whole suite, so its keys are the same in each test.
  static void SetUpTestSuite() { tool_ = new updater::test::Minisign; }
  static void TearDownTestSuite() {
    delete tool_;
    tool_ = nullptr;
  }

  void SetUp() override {
    package_ = "MZ" + std::string(2000, 'p');
    deb_ = updater::test::make_deb("cinevo", "2.1.0");
    const std::string sig = updater::test::base64(tool_->sign(tool_->key(), package_));
    const std::string deb_sig = updater::test::base64(tool_->sign(tool_->key(), deb_));
    // A proper signature of the same package, but by a key the app is not configured with.
    const std::string other = updater::test::base64(tool_->sign(tool_->other_key(), package_));
    auto& r = server_.routes();
    struct Offer {
      std::string version, package, signature;
    };
    // Maps a path to the release it announces. "/current" repeats the installed version, "/newer"
    // writes its version with a leading "v" that the reports drop, and "/missing-package" points
    // to a path without a route, which answers 404.
    const std::map<std::string, Offer> offers = {
        {"/current", {"2.0.6", "/pkg/good", sig}},
        {"/newer", {"v2.1.0", "/pkg/good", sig}},
        {"/missing-package", {"2.1.0", "/pkg/missing", sig}},
        {"/other-key", {"2.1.0", "/pkg/good", other}},
        {"/held", {"2.1.0", "/pkg/held", sig}},
        {"/newer-deb", {"2.1.0", "/pkg/deb", deb_sig}},
    };
    // Each handler copies its offer, because the map ends with SetUp. The package URL is built
    // when a request comes in, once the server is running.
    for (const auto& [path, offer] : offers)
      r.Get(path, [this, offer](const httplib::Request&, httplib::Response& res) {
        res.set_content(json{{"version", offer.version},
                             {"url", server_.url(offer.package)},
                             {"signature", offer.signature}}
                            .dump(),
                        "application/json");
      });
    r.Get("/gated", [this](const httplib::Request&, httplib::Response& res) {
      {
        // The lock must end with this block: gate_.wait takes the same mutex, which cannot be
        // locked twice by one thread.
        std::lock_guard g(gate_.lock);
        gate_.max_in_flight = std::max(gate_.max_in_flight, ++gate_.in_flight);
      }
      gate_.wait();
      {
        std::lock_guard g(gate_.lock);
        --gate_.in_flight;
      }
      res.set_content(
          json{{"version", "2.0.6"}, {"url", "https://x.example/p"}, {"signature", "s"}}.dump(),
          "application/json");
    });
    // The flow treats these differently: 204 means there is no update, while 404 moves on to the
    // next endpoint.
    r.Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    r.Get("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    r.Get("/500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    r.Get("/pkg/deb", [this](const httplib::Request&, httplib::Response& res) {
      note_download();
      res.set_content(deb_, "application/vnd.debian.binary-package");
    });
    r.Get("/pkg/good", [this](const httplib::Request&, httplib::Response& res) {
      note_download();
      res.set_content(package_, "application/octet-stream");
    });
    // The first download waits at the gate and then fails; later ones succeed.
    r.Get("/pkg/held", [this](const httplib::Request&, httplib::Response& res) {
      // The number decides the outcome: the first download is held and then answered with 500, the
      // second gets the package at once.
      const int n = note_download();
      {
        std::lock_guard g(gate_.lock);
        gate_.max_in_flight = std::max(gate_.max_in_flight, ++gate_.in_flight);
      }
      if (n == 1) gate_.wait();
      {
        std::lock_guard g(gate_.lock);
        --gate_.in_flight;
      }
      if (n == 1)
        res.status = 500;
      else
        res.set_content(package_, "application/octet-stream");
    });
    // Started last, when the routes, the packages and the signatures that the handlers read
    // without a lock are in place.
    server_.start();
  }

  void TearDown() override {
    // Opened before the server is destroyed, so a handler still waiting there does not hold up its
    // shutdown.
    gate_.release();
    if (app_) set_quitting(*app_, true);
  }

  // The number of this download; records whether QuitFlag was set while it ran.
  int note_download() {
    // Called on the server's threads, so the app pointer and both counters are read and changed
    // under the lock that make() takes to replace the app.
    std::lock_guard g(mutex_);
    // Counts a download as unprotected if quitting is false while the request is being answered.
    // Tests expect this to stay at 0.
    if (app_ && !quitting(*app_)) ++downloads_without_flag_;
    return ++downloads_;
  }

  // When each "updater:status" came, in ms of the fake's clock.
  std::shared_ptr<Seen> report_times() {
    auto at = std::make_shared<Seen>();
    // The app holds the listener, so a shared pointer captured here would keep the app alive
    // through itself.
    std::weak_ptr<FakeApp> weak = app_;
    app_->listen("updater:status", [weak, at](const std::string&) {
      // Times are stored as text to reuse Seen: 3.3 seconds is "3300".
      if (auto a = weak.lock()) at->add(std::to_string(a->elapsed().count()));
    });
    return at;
  }

  // The options as make() set them, for a test to change.
  std::shared_ptr<updater::UpdaterOptions> options() {
    // Hands out the managed object itself, not a copy, so a change made after make() and before a
    // run reaches the flow.
    return app_->state<updater::UpdaterOptions>();
  }

  // A Linux copy installed by its Debian package (dpkg's file list kept by the test).
  void make_installed_linux_copy() {
    // Call it after make(), whose options describe a Windows copy; this turns them into a Linux
    // one.
    auto o = options();
    o->build = {"linux", "x86_64", ""};
    o->install.target = "linux";
    o->install.program = tmp_.path() / "usr/bin/cinevo";
    o->install.package_name = "cinevo";
    o->install.dpkg_info_dir = tmp_.path() / "dpkg";
    // Not being root is what sends the installation through pkexec.
    o->install.as_root = false;
    std::filesystem::create_directories(tmp_.path() / "usr/bin");
    std::filesystem::create_directories(tmp_.path() / "dpkg");
    updater::test::write_text(o->install.program, "program");
    // The list must name the program's exact path for the copy to count as installed by the
    // package.
    updater::test::write_text(tmp_.path() / "dpkg/cinevo.list", o->install.program.string() + "\n");
  }

  // Builds a fresh app whose updater asks the given endpoints in order. Plain paths go to the test
  // server, and entries starting with "https:" are used as they are. It may be called several
  // times in one test; each call replaces app_, and its listener writes to whatever seen_ points
  // to at that moment.
  void make(const std::vector<std::string>& paths) {
    json endpoints = json::array();
    for (const auto& p : paths) endpoints.push_back(p.rfind("https:", 0) == 0 ? p : server_.url(p));
    auto app = updater::test::make_app({{"endpoints", endpoints},
                                        {"pubkey", tool_->key().pub_base64},
                                        {"windows", {{"installMode", "passive"}}}},
                                       "2.0.6", {"cinevo", "--start-minimised"});
    app->set_app_data_dir(tmp_.path());
    ASSERT_TRUE(app->start(nullptr, nullptr));
    TrayBaseConfig config;
    config.app_name = "Cinevo";
    ASSERT_TRUE(init(*app, config));
    updater::UpdaterOptions options;
    options.build = {"windows", "x86_64", "nsis"};
    // The release host's certificate comes from the tests' own authority, which the client has to
    // be told about.
    options.http.ca_file = updater::test::Pki::get().ca_cert;
    options.http.stall_timeout = 5s;  // no case here stalls; a loaded machine must not look like one
    options.http.connect_timeout = 2s;
    options.install.temp_root = tmp_.path() / "installers";
    // The target is set by hand, so the Windows path runs on any machine; the fake records the
    // launch instead of starting an installer.
    options.install.target = "windows";
    options.install.system_root.reset();
    std::filesystem::create_directories(options.install.temp_root);
    app->manage(std::make_shared<updater::UpdaterOptions>(options));
    // A copy of the pointer, so the listener keeps its own record when a later case replaces
    // seen_.
    auto seen = seen_;
    app->listen("updater:status", [seen](const std::string& payload) { seen->add(payload); });
    // Requests still being handled may read app_ on a server thread.
    std::lock_guard g(mutex_);
    app_ = app;
  }

  // Starts `body` on a thread the fake's clock sees, as the flow's own threads are; the flag
  // is set once it has returned.
  std::shared_ptr<std::atomic<bool>> on_worker(const std::string& name,
                                               std::function<void()> body) {
    // Shared between the caller and the thread, since either may finish first.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(app_->spawn(name, [body = std::move(body), finished] {
      body();
      *finished = true;
    }));
    return finished;
  }

  // One run on a worker thread, as the flow's own threads run it; boxes come through the loop.
  std::string run(bool interactive) {
    testing::internal::CaptureStderr();
    // The check must not run on the test's own thread: that one turns the loop, which the message
    // boxes need to appear.
    auto finished = on_worker("test-run", [app = app_, interactive] {
      check_for_updates(app, interactive);
    });
    EXPECT_TRUE(app_->run_until([&] { return finished->load(); }));
    // Statuses and boxes may still be queued when the worker is done, so the loop is drained
    // before the captured text is taken.
    EXPECT_TRUE(app_->run_until_idle());
    return testing::internal::GetCapturedStderr();
  }

  static updater::test::Minisign* tool_;
  cinevo::test::TempDir tmp_;
  std::string package_, deb_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::mutex mutex_;
  int downloads_ = 0;
  int downloads_without_flag_ = 0;
  Gate gate_;
  std::shared_ptr<FakeApp> app_;
  // Last, so that it stops before anything its handlers use goes away.
  updater::test::TestServer server_;
};
updater::test::Minisign* UpdateFlowTest::tool_ = nullptr;

// The version stands here without the "v" that the release host sends.
const std::string kFound = "[updater] found 2.0.6 -> 2.1.0, downloading\u2026\n";
const platform::fake::Note kAvailable = {
    "Cinevo \u2014 Update Available",
    "Version 2.1.0 is available (you have 2.0.6).\n\nDownloading and installing\u2026"};

}  // namespace
}  // namespace cinevo::tray

namespace cinevo::platform::fake {
// Lives in the type's own namespace because GoogleTest finds it by argument-dependent lookup; the
// tests' unnamed namespace is closed and reopened around it for that reason. Without it a failed
// comparison would not show the title and body readably.
void PrintTo(const platform::fake::Note& n, std::ostream* os) {
  *os << "{" << n.title << " / " << n.body << "}";
}
}  // namespace cinevo::platform::fake

namespace cinevo::tray {
namespace {

// Runs each outcome against a new app and compares stderr, boxes, statuses, launches and QuitFlag.
// Background runs show no boxes and send no "checking". Interactive runs send "checking" once
// there is an endpoint to ask, and announce a found update by a box where background runs send
// "available". Stderr is the same in both modes.
TEST_F(UpdateFlowTest, EveryOutcomeInBothModes) {
  using Note = platform::fake::Note;
  const std::string no_endpoints = "Updater does not have any endpoints set.";
  const std::string no_manifest = "Could not fetch a valid release JSON from the remote";
  const std::string missing = "Download request failed with status: 404 Not Found";
  const std::string other_key =
      "The signature was created with a different key than the one provided";
  const Note check_failed_box = {"Cinevo \u2014 Check for Updates",
                                 "Could not check for updates.\n\n" + no_endpoints};
  const Note no_manifest_box = {"Cinevo \u2014 Check for Updates",
                                "Could not check for updates.\n\n" + no_manifest};
  const Note up_to_date_box = {"Cinevo \u2014 Up to Date",
                               "You're running the latest version (2.0.6)."};
  const auto failed_box = [](const std::string& e) {
    return Note{"Cinevo \u2014 Update Failed", "Could not install the update.\n\n" + e};
  };
  const std::string checking = status("checking", std::nullopt);
  const std::string uptodate = status("uptodate", "2.0.6");
  const std::string available = status("available", "2.1.0");

  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    bool interactive;
    std::string stderr_text;
    std::vector<Note> boxes;
    std::vector<std::string> statuses;
    bool installed;
  };
  // In "404 then 204" the second endpoint settles the question: the newer release offered by the
  // third is not taken.
  const std::vector<Case> cases = {
      {"unavailable",
       {},
       false,
       "[updater] unavailable: " + no_endpoints + "\n",
       {},
       {status("error", no_endpoints)},
       false},
      {"unavailable",
       {},
       true,
       "[updater] unavailable: " + no_endpoints + "\n",
       {check_failed_box},
       {status("error", no_endpoints)},
       false},
      {"check failed",
       {"/404"},
       false,
       "[updater] check failed: " + no_manifest + "\n",
       {},
       {status("error", no_manifest)},
       false},
      {"check failed",
       {"/404"},
       true,
       "[updater] check failed: " + no_manifest + "\n",
       {no_manifest_box},
       {checking, status("error", no_manifest)},
       false},
      {"up to date", {"/current"}, false, "", {}, {uptodate}, false},
      {"up to date", {"/current"}, true, "", {up_to_date_box}, {checking, uptodate}, false},
      {"204 is up to date", {"/204"}, true, "", {up_to_date_box}, {checking, uptodate}, false},
      {"404 then 204", {"/404", "/204", "/newer"}, false, "", {}, {uptodate}, false},
      {"installed", {"/newer"}, false, kFound, {}, {available}, true},
      {"installed", {"/newer"}, true, kFound, {kAvailable}, {checking}, true},
      {"download failed",
       {"/missing-package"},
       false,
       kFound + "[updater] install failed: " + missing + "\n",
       {},
       {available, status("error", missing)},
       false},
      {"download failed",
       {"/missing-package"},
       true,
       kFound + "[updater] install failed: " + missing + "\n",
       {kAvailable, failed_box(missing)},
       {checking, status("error", missing)},
       false},
      {"other key",
       {"/other-key"},
       true,
       kFound + "[updater] install failed: " + other_key + "\n",
       {kAvailable, failed_box(other_key)},
       {checking, status("error", other_key)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.interactive ? ", interactive" : ", background"));
    // Must come before make(), whose listener takes the current record; otherwise statuses of
    // earlier cases would be mixed in.
    seen_ = std::make_shared<Seen>();
    make(c.endpoints);
    EXPECT_EQ(run(c.interactive), c.stderr_text);
    EXPECT_EQ(app_->message_boxes(), c.boxes);
    EXPECT_EQ(seen_->get(), c.statuses);
    if (c.installed) {
      ASSERT_EQ(app_->launches().size(), 1u);
      // The app's own arguments are passed on without the program name: from "cinevo
      // --start-minimised" only the switch remains.
      EXPECT_EQ(app_->launches()[0].params, "/P /R /UPDATE /ARGS --start-minimised");
      EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
      // The fake's process end returns, which a platform that installs in place reaches too.
      EXPECT_EQ(app_->restarts(), 1);
      EXPECT_TRUE(quitting(*app_));
    } else {
      EXPECT_TRUE(app_->launches().empty());
      EXPECT_EQ(app_->restarts(), 0);
      EXPECT_FALSE(quitting(*app_)) << "cleared again after a failed install";
    }
  }
  // The counter is not reset between cases, so this covers the downloads of the whole table.
  EXPECT_EQ(downloads_without_flag_, 0) << "QuitFlag is set before every download";
}

TEST_F(UpdateFlowTest, ALinuxCopyInstallsTheDebianPackageAndRestarts) {
  make({"/newer-deb"});
  make_installed_linux_copy();
  std::vector<std::string> argv;
  bool flag_during_install = false;
  app_->on_process([&](const std::vector<std::string>& a) {
    argv = a;
    // Sampled while the process is supposedly running, because the flag's value after the run
    // would not show when it was set.
    flag_during_install = quitting(*app_);
  });
  // The trailing stderr is just the "found" line, so nothing was reported as failed.
  EXPECT_EQ(run(false), kFound);
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "pkexec");
  EXPECT_TRUE(flag_during_install);
  EXPECT_EQ(seen_->get(), (std::vector<std::string>{status("available", "2.1.0")}));
  EXPECT_EQ(app_->restarts(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(options()->install.temp_root)) << "package removed";
}

TEST_F(UpdateFlowTest, ARefusedPasswordIsAFailedUpdate) {
  make({"/newer-deb"});
  make_installed_linux_copy();
  // pkexec exits with 126 when the password dialog is dismissed. The newline ending its message is
  // trimmed from the reported error.
  app_->set_process_result({126, "Error executing command as another user: Request dismissed\n"});
  const std::string e =
      "install the package: the administrator's password was not given: Error executing "
      "command as another user: Request dismissed";
  EXPECT_EQ(run(true), kFound + "[updater] install failed: " + e + "\n");
  EXPECT_EQ(
      app_->message_boxes(),
      (std::vector<platform::fake::Note>{
          kAvailable, {"Cinevo \u2014 Update Failed", "Could not install the update.\n\n" + e}}));
  // A failed install clears the flag again, so the app behaves normally afterwards.
  EXPECT_FALSE(quitting(*app_));
  EXPECT_EQ(app_->restarts(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(options()->install.temp_root)) << "package removed";
}

TEST_F(UpdateFlowTest, ALinuxCopyNotFromThePackageRefusesBeforeDownloading) {
  make({"/newer-deb"});
  make_installed_linux_copy();
  // This path is missing from the package's file list, so the copy no longer counts as installed
  // by it.
  options()->install.program = tmp_.path() / "build/app/cinevo";
  const std::string err = run(true);
  // The rest of the message names the program's path, which lies in a random directory, so only
  // the fixed part is compared.
  EXPECT_NE(err.find("[updater] install failed: updates are installed through the cinevo Debian "
                     "package, and this program ("),
            std::string::npos)
      << err;
  EXPECT_EQ(downloads_, 0);
  EXPECT_TRUE(app_->processes().empty());
  // The refusal comes after the update was announced, hence a first box for the find and a second
  // for the failure.
  ASSERT_EQ(app_->message_boxes().size(), 2u);
  EXPECT_EQ(app_->message_boxes()[1].title, "Cinevo \u2014 Update Failed");
  EXPECT_FALSE(quitting(*app_));
}

TEST_F(UpdateFlowTest, AnUnreachableHostThenA500ReportsTheTransportError) {
  // Nothing is expected to listen on port 1, so the first endpoint fails to connect and the second
  // answers with an error status.
  make({"https://127.0.0.1:1/latest.json", "/500"});
  const std::string err = run(false);
  EXPECT_EQ(err.rfind("[updater] check failed: ", 0), 0u) << err;
  // The generic message would hide the connection failure, which is the more useful cause.
  EXPECT_EQ(err.find("Could not fetch a valid release JSON"), std::string::npos) << err;
  const auto statuses = seen_->get();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(json::parse(statuses[0])["status"], "error");
  // The transport error's wording is not fixed here; the test asks only that the status and stderr
  // carry the same text.
  EXPECT_EQ(
      "[updater] check failed: " + json::parse(statuses[0])["detail"].get<std::string>() + "\n",
      err);
}

TEST_F(UpdateFlowTest, AHookThatNeverReturnsDelaysTheInstallByFiveSeconds) {
  make({"/newer"});
  // Shared with the hook, whose thread sleeps on after the test body has ended and could not
  // safely use a local.
  auto started = std::make_shared<std::atomic<int>>(0);
  // The hook hangs for a day of the fake's time.
  ASSERT_TRUE(set_before_quit_hook(*app_, [started, weak = std::weak_ptr(app_)] {
    ++*started;
    if (auto app = weak.lock()) app->sleep(24h);
  }));
  run(false);
  EXPECT_EQ(*started, 1);
  // One entry only: the periodic checker is not started here, so its wait for a first page does
  // not appear.
  EXPECT_EQ(app_->waits(), (std::vector<std::chrono::milliseconds>{5s}));
  EXPECT_EQ(app_->elapsed(), 5s) << "the install went on when the wait ran out";
  EXPECT_EQ(app_->launches().size(), 1u) << "the install went on without the hook";
  const auto names = app_->spawned();
  EXPECT_NE(std::find(names.begin(), names.end(), "before-quit"), names.end());
  // Kept, not consumed: Quit still finds it.
  auto state = app_->state<TrayBaseState>();
  // The hook is read under the lock that belongs to it.
  std::lock_guard lock(state->hook_lock);
  EXPECT_TRUE(state->before_quit_hook);
}

TEST_F(UpdateFlowTest, TwoInteractiveChecksRunAtOnceEachWithItsDialogs) {
  make({"/gated"});
  // Returns without waiting for the check, so both calls are made before the loop turns.
  check_for_updates_now(app_);
  check_for_updates_now(app_);
  // Both requests are at the host before either is answered.
  ASSERT_TRUE(app_->run_until([&] {
    std::lock_guard g(gate_.lock);
    return gate_.in_flight == 2;
  }));
  gate_.release();
  ASSERT_TRUE(app_->run_until([&] { return app_->message_boxes().size() == 2; }));
  for (const auto& box : app_->message_boxes()) EXPECT_EQ(box.title, "Cinevo \u2014 Up to Date");
  // Waited for separately from the boxes, so the test assumes no order between a box and its
  // status.
  ASSERT_TRUE(app_->run_until([&] { return seen_->get().size() == 4; }));
  const std::string checking = status("checking", std::nullopt);
  const std::string uptodate = status("uptodate", "2.0.6");
  auto statuses = seen_->get();
  std::vector<std::string> expected{checking, checking, uptodate, uptodate};
  // The two runs may interleave in any way, so both lists are sorted and only the contents
  // compared.
  std::sort(statuses.begin(), statuses.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(gate_.max_in_flight, 2);
  const auto names = app_->spawned();
  // These checks run on threads with an empty name, one for each call.
  EXPECT_EQ(std::count(names.begin(), names.end(), ""), 2);
}

TEST_F(UpdateFlowTest, CheckForUpdatesFromTheMenuStartsACheckAndStillAnnouncesIt) {
  make({"/current"});
  // Keeps the periodic checker's thread from starting, so the check seen here is the menu's.
  app_->fail_spawn("updater");
  platform::WindowConfig window;
  window.label = "main";
  window.visible = false;
  ASSERT_TRUE(app_->create_window(window));
  int announced = 0;
  app_->listen("tray:check-updates", [&](const std::string& p) {
    EXPECT_EQ(p, "null");
    ++announced;
  });
  handle_menu_event(app_, "check-updates");
  EXPECT_EQ(announced, 1) << "emitted right after, without waiting for the check";
  ASSERT_TRUE(app_->run_until([&] { return app_->message_boxes().size() == 1; }));
  EXPECT_EQ(app_->message_boxes()[0].title, "Cinevo \u2014 Up to Date");
}

TEST_F(UpdateFlowTest, ARunThatFindsAnUpdateWaitsForAnotherRunsInstall) {
  make({"/held"});
  testing::internal::CaptureStderr();
  // A background run: its download is number 1, which the host holds and then fails.
  auto first = on_worker("first-run", [app = app_] { check_for_updates(app, false); });
  // The first run's download is at the host, with QuitFlag set.
  ASSERT_TRUE(app_->run_until([&] {
    std::lock_guard g(gate_.lock);
    return gate_.in_flight == 1;
  }));
  // Finds the same update but has to wait, because the first run still holds the install.
  // runs_waiting_to_install makes that moment visible to the test.
  auto second = on_worker("second-run", [app = app_] { check_for_updates(app, true); });
  ASSERT_TRUE(app_->run_until([&] { return runs_waiting_to_install(*app_) == 1; }));
  // Still the first run's doing; the second has not begun its install.
  EXPECT_TRUE(quitting(*app_));
  // The first install fails while the second waits: its clean-up must not reach the second.
  gate_.release();
  ASSERT_TRUE(app_->run_until([&] { return first->load() && second->load(); }));
  ASSERT_TRUE(app_->run_until_idle());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(downloads_, 2);
  // The counter covers downloads here, so 1 proves that the second started after the first had
  // been answered.
  EXPECT_EQ(gate_.max_in_flight, 1);
  EXPECT_EQ(downloads_without_flag_, 0) << "the second download ran with QuitFlag set";
  EXPECT_NE(err.find("[updater] install failed: Download request failed with status: 500"),
            std::string::npos)
      << err;
  EXPECT_EQ(app_->launches().size(), 1u);
  // The first run clears the flag when it fails. Had that happened after the second took over, the
  // flag would be false here or the second download counted as unprotected.
  EXPECT_TRUE(quitting(*app_)) << "the second run's install went through";
  // The single box belongs to the interactive second run; the failed first one ran in the
  // background and showed none.
  EXPECT_EQ(app_->message_boxes(), (std::vector<platform::fake::Note>{kAvailable}));
}

TEST_F(UpdateFlowTest, TheFirstCheckComesAfterTheWindowsFirstPageThenOneADayAfterEachCheck) {
  make({"/current"});
  auto reported_at = report_times();
  platform::WindowConfig config;
  config.label = "main";
  auto window = app_->create_window(config);
  ASSERT_TRUE(window);
  auto view = (*window)->webview();
  auto other = app_->create_window([] {
    platform::WindowConfig c;
    c.label = "other";
    return c;
  }());
  ASSERT_TRUE(other);
  start_update_checker(app_);
  // This time must appear in the first report: 300 ms plus the 3-second delay gives 3300, so the
  // delay counts from the page load and not from the start of the checker.
  ASSERT_TRUE(app_->advance(300ms));
  // A page that only started, or another window's page, is not the window's first page.
  handle_page_load(*view, {platform::PageLoadEvent::Kind::started, "index.html"});
  handle_page_load(*(*other)->webview(), {platform::PageLoadEvent::Kind::finished, "index.html"});
  ASSERT_TRUE(app_->run_until_idle());
  EXPECT_TRUE(reported_at->get().empty()) << "checked before the window's first page";
  handle_page_load(*view, {platform::PageLoadEvent::Kind::finished, "index.html"});
  // The limit is in the fake's time. The third report comes at 172803300 ms, just over 48 hours,
  // well within 72.
  ASSERT_TRUE(app_->run_until([&] { return reported_at->get().size() >= 3; }, 72h));
  // 3 s later, then a day after each finished check (the checks take no time of the clock's).
  EXPECT_EQ(reported_at->get(), (std::vector<std::string>{"3300", "86403300", "172803300"}));
  // Other threads' delays are recorded as well, so the list is filtered by the checker's thread
  // name.
  std::vector<std::chrono::milliseconds> slept;
  for (const auto& d : app_->delays())
    if (d.thread == "updater") slept.push_back(d.duration);
  // At least three, since the checker may already have begun its next sleep.
  ASSERT_GE(slept.size(), 3u);
  EXPECT_EQ(slept[0], kFirstCheckDelay);
  EXPECT_EQ(slept[1], std::chrono::seconds(86400));
  EXPECT_EQ(slept[2], std::chrono::seconds(86400));
  EXPECT_EQ(seen_->get()[0], status("uptodate", "2.0.6"));
  EXPECT_EQ(app_->spawned().front(), "updater");
}

TEST_F(UpdateFlowTest, WithoutAFirstPageTheFirstCheckComesWhenTheWaitRunsOut) {
  make({"/current"});
  auto reported_at = report_times();
  start_update_checker(app_);
  // No window exists, so no page can end the wait early and the first report must come at the sum
  // of the two constants.
  ASSERT_TRUE(app_->run_until([&] { return !reported_at->get().empty(); }, 1h));
  EXPECT_EQ(reported_at->get().front(),
            std::to_string((kFirstPageWait + kFirstCheckDelay).count()));
}

TEST_F(UpdateFlowTest, NoCheckerThreadIsNotAnError) {
  make({"/current"});
  app_->fail_spawn("updater");
  // The empty name is that of the thread for a check started by hand, so both ways of starting a
  // check are refused.
  app_->fail_spawn("");
  start_update_checker(app_);
  check_for_updates_now(app_);
  // A refused thread is not listed as spawned, and both calls above simply return.
  EXPECT_TRUE(app_->spawned().empty());
}

}  // namespace
}  // namespace cinevo::tray
