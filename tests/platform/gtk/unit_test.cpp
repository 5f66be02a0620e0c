// Parts of the GTK backend that need no display: the single-instance socket, names and the
// autostart command line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/gtk/backend.h"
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
  const int fd = accept_launch(listen_fd);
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
  const RuntimeBase base{tmp.path(), true};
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
  fs::create_directory_symlink(target, tmp.path() / ("linked-" + std::to_string(::geteuid())));
  EXPECT_FALSE(private_runtime_dir(base, "linked"));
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

}  // namespace
}  // namespace cinevo::platform::gtk
