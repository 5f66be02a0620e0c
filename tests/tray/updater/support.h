// Fixtures for the updater tests, made at test time: a certificate authority and server
// certificates (openssl), an HTTPS server on loopback (cpp-httplib), minisign keys and
// signatures (the minisign tool) and ZIP archives (libzip). The Windows build, run under Wine,
// has all but the server: its commands run on the Unix side (see run()).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <httplib.h>
#endif

#include "platform/fake/fake.h"
#include "tests/support/temp_dir.h"

namespace cinevo::updater::test {

// Runs a shell command; throws with its output when it fails. Under Wine the command runs in
// the Unix shell, with the Windows paths of temporary folders in it turned into Unix ones.
std::string run(const std::string& command);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
std::string base64(std::string_view bytes);

#ifndef _WIN32
// Made once per test program.
struct Pki {
  cinevo::test::TempDir dir;
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert, server_key;          // for 127.0.0.1 and localhost
  std::filesystem::path other_host_cert, other_host_key;  // for other.example only
  static const Pki& get();
};

// An HTTPS server on 127.0.0.1 with a free port; handlers are set before start().
class TestServer {
 public:
  explicit TestServer(bool other_host_cert = false);
  ~TestServer();
  httplib::Server& routes() { return *server_; }
  void start();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Waits in small steps until the server stops or `limit` passes; for stalling handlers.
  void stall(std::chrono::milliseconds limit) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};
#endif

struct MinisignKey {
  std::filesystem::path pub, sec;
  std::string pub_text;
  std::string pub_base64;  // the updater setting: the whole public-key file in base64
};

class Minisign {
 public:
  Minisign();
  const MinisignKey& key() const { return a_; }
  const MinisignKey& other_key() const { return b_; }
  // The signature file's text for `data`.
  std::string sign(const MinisignKey& key, std::string_view data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:pkg") const;

 private:
  cinevo::test::TempDir dir_;
  MinisignKey a_, b_;
};

struct ZipItem {
  enum class Kind { file, directory, symlink };
  std::string name;
  std::string content;  // a link's target for symlinks
  Kind kind = Kind::file;
};
std::string make_zip(const std::vector<ZipItem>& items);
// A Debian package made by dpkg-deb, holding one file.
std::string make_deb(const std::string& name, const std::string& version);

// A fake application with the given updater settings, version and arguments.
std::shared_ptr<platform::fake::FakeApp> make_app(const nlohmann::json& updater_settings,
                                                  std::string version = "2.0.6",
                                                  std::vector<std::string> args = {"cinevo"});

}  // namespace cinevo::updater::test
