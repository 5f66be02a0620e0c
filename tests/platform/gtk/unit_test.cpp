// Parts of the GTK backend that need no display: the owning handles of GLib values, the
// single-instance socket and its watch, names and the autostart command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/backend.h"
#include "platform/gtk/glib_handles.h"
#include "platform/gtk/instance_watch.h"
#include "platform/gtk/single_instance.h"

namespace cinevo::platform::gtk {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/cinevo-gtk-unit-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads one whole launch from a connection the way the running copy does.
std::optional<std::string> receive_one(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  const int fd = accept_launch(listen_fd).fd;
  if (fd < 0) return std::nullopt;
  std::string buffer;
  ReadState state = ReadState::more;
  for (int i = 0; i < 100 && state == ReadState::more; ++i) {
    pollfd c{fd, POLLIN, 0};
    ::poll(&c, 1, 100);
    state = read_launch(fd, buffer);
  }
  ::close(fd);
  if (state != ReadState::done) return std::nullopt;
  return buffer;
}

// Dispatches the default main context until `done` holds; bounded to about ten seconds.
bool iterate_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
  return done();
}

// A value a callback box carries: it counts the calls, and `alive` expires once the box has
// been freed.
struct Token {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<bool> life = std::make_shared<bool>();
  std::weak_ptr<bool> alive() const { return life; }
};

TEST(GlibHandles, AdoptReleasesOnceAndRetainTakesAReferenceOfItsOwn) {
  int finalized = 0;
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_weak_ref(
      object, [](gpointer data, GObject*) { ++*static_cast<int*>(data); }, &finalized);
  {
    auto owner = adopt(object);
    {
      auto second = retain(object);
      EXPECT_EQ(object->ref_count, 2u);
    }
    EXPECT_EQ(object->ref_count, 1u);
    auto moved = std::move(owner);
    EXPECT_FALSE(owner);
    EXPECT_EQ(finalized, 0);
  }
  EXPECT_EQ(finalized, 1);
  EXPECT_FALSE(retain<GObject>(nullptr));
}

TEST(GlibHandles, OutParameterAdoptsWhatTheCallSetsAndStartsEmpty) {
  GOwned<GError> error;
  g_set_error_literal(out(error), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "first");
  ASSERT_TRUE(error);
  EXPECT_EQ(error_text(error.get()), "first");
  // A second call gets an empty slot (GLib refuses to overwrite a set error) and the old
  // error goes.
  gchar* contents = nullptr;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/cinevo-unit", &contents, nullptr, out(error)));
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
  // A call that succeeds leaves the handle empty.
  GOwned<gchar> text;
  EXPECT_TRUE(g_file_get_contents("/proc/self/stat", out(text), nullptr, out(error)));
  EXPECT_FALSE(error);
  EXPECT_TRUE(text);
  EXPECT_EQ(error_text(nullptr), "unknown error");
}

TEST(GlibHandles, RunLaterRunsOnceAndARemovedSourceFreesItsTask) {
  Token ran;
  auto calls = ran.calls;
  const std::weak_ptr<bool> alive = ran.alive();
  run_later([token = std::move(ran)] { ++*token.calls; });
  ASSERT_TRUE(iterate_until([&] { return alive.expired(); }));
  EXPECT_EQ(*calls, 1);

  Token removed;
  auto removed_calls = removed.calls;
  const std::weak_ptr<bool> removed_alive = removed.alive();
  const guint id = run_later([token = std::move(removed)] { ++*token.calls; });
  EXPECT_FALSE(removed_alive.expired());
  g_source_remove(id);
  EXPECT_TRUE(removed_alive.expired());
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(*removed_calls, 0);
}

TEST(GlibHandles, AnAttachedSourceIsTakenOffWhenItsHandleGoes) {
  Token token;
  auto calls = token.calls;
  const std::weak_ptr<bool> alive = token.alive();
  auto source = attach_source(
      g_idle_source_new(),
      [](gpointer data) -> gboolean {
        ++*static_cast<Token*>(data)->calls;
        return G_SOURCE_CONTINUE;
      },
      box(std::move(token)), unbox_free<Token>);
  ASSERT_TRUE(iterate_until([&] { return *calls > 0; }));
  const int before = *calls;
  source.reset();
  EXPECT_TRUE(alive.expired());
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(*calls, before);
}

TEST(GlibHandles, AnOwnedTaskRunsOnceOrNeverWhenItsHandleGoesFirst) {
  // Runs once and is freed, the handle still held.
  Token kept;
  auto kept_calls = kept.calls;
  const std::weak_ptr<bool> kept_alive = kept.alive();
  auto held = attach_task(g_idle_source_new(), [token = std::move(kept)] { ++*token.calls; });
  ASSERT_TRUE(iterate_until([&] { return kept_alive.expired(); }));
  EXPECT_EQ(*kept_calls, 1);
  held.reset();

  // Dropping the handle first frees the task, which never runs, although a source made after
  // it and due as soon does run.
  Token dropped;
  auto dropped_calls = dropped.calls;
  const std::weak_ptr<bool> dropped_alive = dropped.alive();
  auto timer = start_timer(0, [token = std::move(dropped)] { ++*token.calls; });
  bool control_ran = false;
  auto control = start_timer(0, [&control_ran] { control_ran = true; });
  EXPECT_FALSE(dropped_alive.expired());
  timer.reset();
  EXPECT_TRUE(dropped_alive.expired());
  ASSERT_TRUE(iterate_until([&] { return control_ran; }));
  EXPECT_EQ(*dropped_calls, 0);

  // A task may drop its own handle while it runs; it is freed once it has returned.
  Token self_dropping;
  auto own_calls = self_dropping.calls;
  const std::weak_ptr<bool> own_alive = self_dropping.alive();
  GOwned<GSource> own;
  own = start_timer(0, [&own, token = std::move(self_dropping)] {
    own.reset();
    ++*token.calls;
  });
  ASSERT_TRUE(iterate_until([&] { return own_alive.expired(); }));
  EXPECT_EQ(*own_calls, 1);
  EXPECT_FALSE(own);
}

TEST(GlibHandles, AsyncCallbackRunsOnceAndSignalDataGoesWithItsObject) {
  Token token;
  auto calls = token.calls;
  const std::weak_ptr<bool> alive = token.alive();
  auto ready = when_ready([token = std::move(token)](GObject*, GAsyncResult* result) {
    EXPECT_TRUE(g_task_propagate_boolean(G_TASK(result), nullptr));
    ++*token.calls;
  });
  {
    auto task = adopt(g_task_new(nullptr, nullptr, ready.callback, ready.data));
    g_task_return_boolean(task.get(), TRUE);
  }
  ASSERT_TRUE(iterate_until([&] { return alive.expired(); }));
  EXPECT_EQ(*calls, 1);

  Token handler;
  const std::weak_ptr<bool> handler_alive = handler.alive();
  {
    auto object = adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    g_signal_connect_data(object.get(), "notify",
                          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {}),
                          box(std::move(handler)), unbox_closure_free<Token>, GConnectFlags(0));
    EXPECT_FALSE(handler_alive.expired());
  }
  EXPECT_TRUE(handler_alive.expired());
}

TEST(InstanceWatch, HandsOnEachLaunchAndMayBeEndedByItsReceiver) {
  TempDir tmp;
  const fs::path socket = tmp.path() / "instance.sock";
  auto claim = claim_instance(socket, "");
  ASSERT_TRUE(claim && claim->primary);

  std::vector<std::string> received;
  std::unique_ptr<InstanceWatch> watch;
  watch = std::make_unique<InstanceWatch>(claim->listen_fd, [&](const std::string& message) {
    received.push_back(message);
    // The last launch ends the watch from inside its own callback.
    if (message == "last") watch.reset();
  });
  // A later launch waits for the running copy to close the connection, so it runs aside.
  for (const std::string message : {"first", "last"}) {
    const std::size_t before = received.size();
    Result<Claim> later;
    std::thread launch([&] { later = claim_instance(socket, message); });
    const bool arrived = iterate_until([&] { return received.size() > before; });
    launch.join();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(later && !later->primary);
  }
  EXPECT_EQ(received, (std::vector<std::string>{"first", "last"}));
  EXPECT_FALSE(watch);
  release_instance(socket, *claim);
}

// A connection to the socket at `path`; -1 when it cannot be made.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a whole launch and ends it, as a later launch does.
void finish_launch(int fd, const std::string& message) {
  ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(message.size()));
  ::shutdown(fd, SHUT_WR);
}

// While it lives, the process can open no more descriptors (EMFILE).
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;

 private:
  rlimit saved_{};
};

TEST(InstanceWatch, OutOfDescriptorsBacksOffOnATimerInsteadOfSpinning) {
  TempDir tmp;
  const fs::path socket = tmp.path() / "instance.sock";
  auto claim = claim_instance(socket, "");
  ASSERT_TRUE(claim && claim->primary);
  std::vector<std::string> received;
  InstanceWatch watch(claim->listen_fd,
                      [&](const std::string& message) { received.push_back(message); });
  const int peer = connect_to(socket);
  ASSERT_GE(peer, 0);
  {
    NoMoreDescriptors full;
    // Each failure in a row doubles the pause; meanwhile the peer waits queued and the
    // readable socket is not watched, so the loop has nothing to run.
    for (const guint pause :
         {InstanceWatch::first_backoff_ms, 2 * InstanceWatch::first_backoff_ms}) {
      ASSERT_TRUE(iterate_until([&] { return watch.backoff_ms() == pause; })) << pause;
      EXPECT_FALSE(watch.listening());
      EXPECT_EQ(watch.connections(), 0u);
      EXPECT_FALSE(g_main_context_pending(nullptr));
      pollfd p{claim->listen_fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 1) << "the peer is no longer queued";
    }
  }
  finish_launch(peer, "after");
  ASSERT_TRUE(iterate_until([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"after"});
  EXPECT_TRUE(watch.listening());
  EXPECT_EQ(watch.backoff_ms(), 0u);
  ::close(peer);
  release_instance(socket, *claim);
}

TEST(InstanceWatch, ReadsAtMostTheCapAtOnceAndTheRestWaitQueued) {
  TempDir tmp;
  const fs::path socket = tmp.path() / "instance.sock";
  auto claim = claim_instance(socket, "");
  ASSERT_TRUE(claim && claim->primary);
  std::vector<std::string> received;
  InstanceWatch watch(claim->listen_fd,
                      [&](const std::string& message) { received.push_back(message); });
  const std::size_t cap = InstanceWatch::max_connections;
  std::vector<int> peers;
  for (std::size_t i = 0; i < cap + 2; ++i) {
    const int fd = connect_to(socket);
    ASSERT_GE(fd, 0) << i;
    peers.push_back(fd);
    ASSERT_TRUE(iterate_until([&] { return watch.connections() == std::min(i + 1, cap); })) << i;
  }
  // Two peers are queued, yet with no connection finished there is nothing to run.
  EXPECT_EQ(watch.connections(), cap);
  EXPECT_FALSE(watch.listening());
  EXPECT_FALSE(g_main_context_pending(nullptr));

  // One launch finishes: it is handed on and one queued peer takes its place.
  finish_launch(peers.front(), "first");
  ASSERT_TRUE(iterate_until([&] { return received.size() == 1 && watch.connections() == cap; }));
  EXPECT_EQ(received, std::vector<std::string>{"first"});
  EXPECT_FALSE(watch.listening());
  for (int fd : peers) ::close(fd);
  release_instance(socket, *claim);
}

TEST(Names, AppPagesDownloadNamesAndAutostartCommand) {
  EXPECT_EQ(app_page_url("cinevo", "index.html"), "cinevo://localhost/index.html");
  EXPECT_EQ(app_page_url("cinevo", "/index.html"), "cinevo://localhost/index.html");

  const struct {
    const char* suggested;
    const char* proposed;
  } downloads[] = {{"report.pdf", "report.pdf"},
                   {"", ""},
                   {"../../etc/passwd", "passwd"},
                   {"dir/", ""},
                   {"..", ""}};
  for (const auto& d : downloads)
    EXPECT_EQ(proposed_download_name(d.suggested), d.proposed) << d.suggested;

  const struct {
    const char* program;
    const char* exec;
  } commands[] = {{"/usr/bin/cinevo", "/usr/bin/cinevo"},
                  {"/opt/My App/cinevo", "\"/opt/My App/cinevo\""},
                  {"/opt/a\"b/c", "\"/opt/a\\\\\"b/c\""},
                  {"/opt/100%/c", "\"/opt/100%%/c\""},
                  {"/opt/$x/c", "\"/opt/\\\\$x/c\""}};
  for (const auto& c : commands) EXPECT_EQ(desktop_exec(c.program), c.exec) << c.program;
}

TEST(LaunchMessage, RoundTripsAndRejectsMalformedText) {
  const LaunchMessage launch{{"/usr/bin/cinevo", "--start-minimised", "a b \"c\""}, "/home/u"};
  auto back = decode_launch(encode_launch(launch));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
  for (const char* bad : {"", "[]", "{\"args\": 3}", "{\"args\": [1]}", "not json"})
    EXPECT_FALSE(decode_launch(bad)) << bad;
}

TEST(PrivateRuntimeDir, CreatedOwnerOnlyAndRefusedWhenOthersMayEnter) {
  TempDir tmp;
  const RuntimeBase base{tmp.path(), "-run", false};
  auto dir = private_runtime_dir(base, "org.example/app");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->parent_path(), tmp.path());
  EXPECT_EQ(dir->filename().string().find('/'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second start accepts its own folder.
  EXPECT_TRUE(private_runtime_dir(base, "org.example/app"));

  ::chmod(dir->c_str(), 0750);
  auto refused = private_runtime_dir(base, "org.example/app");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("open to other users"), std::string::npos) << refused.error();

  // A link planted where the folder should be is not followed.
  const fs::path target = tmp.path() / "elsewhere";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  fs::create_directory_symlink(target, tmp.path() / "linked-run");
  EXPECT_FALSE(private_runtime_dir(base, "linked"));
}

TEST(RuntimeBases, TheSessionsFolderFirstThenTheUsersOwnCacheNeverASharedFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  const auto from_home = runtime_bases();
  ASSERT_EQ(from_home.size(), 1u);
  const std::string home_cache = from_home.front().dir.string();
  EXPECT_EQ(fs::path(home_cache).filename(), ".cache");
  const struct {
    const char* runtime;  // nullptr: unset
    const char* cache;
    std::vector<std::string> dirs;
  } cases[] = {
      {"/run/user/7", "/c", {"/run/user/7", "/c", home_cache}},
      {nullptr, "/c", {"/c", home_cache}},
      {"relative", nullptr, {home_cache}},
      {"", "not/absolute", {home_cache}},
  };
  for (const auto& c : cases) {
    if (c.runtime)
      ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    if (c.cache)
      ::setenv("XDG_CACHE_HOME", c.cache, 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
    std::vector<std::string> dirs;
    for (const auto& b : runtime_bases()) {
      dirs.push_back(b.dir.string());
      // Only the session's own folder holds the plain name; a cache folder is made if missing.
      EXPECT_EQ(b.suffix.empty(), c.runtime && b.dir == c.runtime) << b.dir;
      EXPECT_EQ(b.create, !b.suffix.empty()) << b.dir;
      EXPECT_NE(b.dir.string().rfind("/tmp", 0), 0u) << b.dir;
    }
    EXPECT_EQ(dirs, c.dirs) << (c.runtime ? c.runtime : "(unset)");
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(RuntimeBases, AFolderThatIsMissingForeignOrOpenGivesWayToTheNext) {
  constexpr uid_t other_user = 65534;
  const bool root = ::geteuid() == 0;  // only root can give a folder to another user
  const struct {
    const char* name;
    std::function<fs::path(const fs::path& base)> spoil;  // returns the base to offer first
    const char* reason;
    bool needs_root;
  } cases[] = {
      {"missing", [](const fs::path& b) { return b / "gone"; }, "No such file", false},
      {"not a folder",
       [](const fs::path& b) {
         std::FILE* f = std::fopen((b / "file").c_str(), "w");
         std::fclose(f);
         return b / "file";
       },
       "not a directory", false},
      {"another user's",
       [](const fs::path& b) {
         EXPECT_EQ(::chown(b.c_str(), other_user, other_user), 0);
         return b;
       },
       "owned by another user", true},
      {"another user's folder in ours",
       [](const fs::path& b) {
         fs::create_directory(b / "org.example.app");
         EXPECT_EQ(::chown((b / "org.example.app").c_str(), other_user, other_user), 0);
         return b;
       },
       "owned by another user", true},
      {"our folder left 0755",
       [](const fs::path& b) {
         fs::create_directory(b / "org.example.app");
         ::chmod((b / "org.example.app").c_str(), 0755);
         return b;
       },
       "open to other users", false},
      {"writable by others",
       [](const fs::path& b) {
         ::chmod(b.c_str(), 0777);
         return b;
       },
       "writable by other users", false},
      {"too long for a socket",
       [](const fs::path& b) {
         const fs::path deep = b / std::string(110, 'd');
         fs::create_directory(deep);
         return deep;
       },
       "too long for a socket path", false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    TempDir tmp;
    const fs::path first = tmp.path() / "runtime";
    fs::create_directory(first);
    ::chmod(first.c_str(), 0700);
    const fs::path offered = c.spoil(first);
    const fs::path cache = tmp.path() / "cache";  // missing: made
    std::vector<std::string> passed_over;
    auto dir = choose_runtime_dir({{offered, "", false}, {cache, ".run", true}}, "org.example.app",
                                  passed_over);
    ASSERT_TRUE(dir) << c.name << ": " << dir.error();
    EXPECT_EQ(*dir, cache / "org.example.app.run") << c.name;
    ASSERT_EQ(passed_over.size(), 1u) << c.name;
    EXPECT_NE(passed_over[0].find(c.reason), std::string::npos) << c.name << ": " << passed_over[0];
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
  // A sound first folder is used as it is, nothing passed over; with none, each reason is said.
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  std::vector<std::string> passed_over;
  auto dir = choose_runtime_dir({{tmp.path(), "", false}}, "org.example.app", passed_over);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / "org.example.app");
  EXPECT_TRUE(passed_over.empty());
  auto none = choose_runtime_dir({{tmp.path() / "a", "", false}, {tmp.path() / "b", "", false}},
                                 "org.example.app", passed_over);
  ASSERT_FALSE(none);
  EXPECT_EQ(passed_over.size(), 2u);
  EXPECT_NE(none.error().find("; "), std::string::npos) << none.error();
}

TEST(SingleInstance, FirstListensLaterLaunchHandsOverStaleSocketIsTakenOver) {
  TempDir tmp;
  const fs::path socket = tmp.path() / "instance.sock";
  const std::string message = encode_launch({{"prog", "--x"}, "/work"});

  auto first = claim_instance(socket, message);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);

  // A second launch delivers its message to the first and does not listen.
  std::optional<std::string> received;
  std::thread reader([&] { received = receive_one(first->listen_fd); });
  auto second = claim_instance(socket, message);
  reader.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, message);

  // The first copy dies without cleaning up: its socket file stays and refuses connections.
  ::close(first->listen_fd);
  ASSERT_TRUE(fs::exists(socket));
  auto third = claim_instance(socket, message);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->primary);

  release_instance(socket, *third);
  EXPECT_FALSE(fs::exists(socket));
}

TEST(SingleInstance, OversizedMessageIsDroppedAndReleaseKeepsAnotherCopysSocket) {
  TempDir tmp;
  const fs::path socket = tmp.path() / "instance.sock";
  auto first = claim_instance(socket, "");
  ASSERT_TRUE(first && first->primary);

  std::optional<std::string> received;
  std::thread reader([&] { received = receive_one(first->listen_fd); });
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string big(max_launch_message + 4096, 'x');
  std::size_t sent = 0;
  while (sent < big.size()) {
    const ssize_t n = ::send(fd, big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the reader gave up on the message: expected
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  reader.join();
  EXPECT_FALSE(received);

  // A socket file that is not the one this copy bound is left alone.
  Claim other = *first;
  other.file_ino += 1;
  release_instance(socket, other);
  EXPECT_TRUE(fs::exists(socket));
}

TEST(Builder, PluginValidationErrorFailsTheBuild) {
  auto builder = create_builder({"prog"});
  Plugin broken;
  broken.name = "updater";
  broken.validate = [](const AppContext&) -> Status { return base::fail("updater: bad key"); };
  builder->plugin(std::move(broken));
  auto app = builder->build(AppContext{});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "updater: bad key");
}

// GLib under the task queue: timers fire once, in the order they fall due, and one whose handle
// went first never fires (it would have come before the others); tasks posted from another
// thread run on the thread that turns the loop, in order. Bounded: at most 2,000 turns.
TEST(GlibNativeLoop, TimersFireInDueOrderOnceAndPostedTasksRunInOrder) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  MainLoop loop;
  auto queue = loop.queue();
  queue->adopt_current_thread();
  const auto start = queue->monotonic();
  std::vector<std::string> seen;
  auto dropped = queue->start_timer(std::chrono::milliseconds(1), [&] { seen.push_back("1"); });
  auto sooner = queue->start_timer(std::chrono::milliseconds(5), [&] { seen.push_back("5"); });
  auto later = queue->start_timer(std::chrono::milliseconds(10), [&] { seen.push_back("10"); });
  dropped.reset();
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(queue->post([&seen, &queue, i] {
        EXPECT_TRUE(queue->on_loop_thread());
        seen.push_back("task " + std::to_string(i));
      }));
  });
  poster.join();
  for (int turn = 0; turn < 2000 && seen.size() < 5; ++turn)
    g_main_context_iteration(nullptr, TRUE);
  const std::vector<std::string> tasks{"task 0", "task 1", "task 2"};
  std::vector<std::string> timers;
  std::vector<std::string> posted;
  for (const auto& s : seen) (s.rfind("task", 0) == 0 ? posted : timers).push_back(s);
  EXPECT_EQ(posted, tasks);
  EXPECT_EQ(timers, (std::vector<std::string>{"5", "10"}));
  // Removing a timer that has fired is no error (a GLib critical would end the test).
  sooner.reset();
  later.reset();
  // The loop's clock, in milliseconds, has passed the last timer's time.
  EXPECT_GE(queue->monotonic() - start, std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace cinevo::platform::gtk
