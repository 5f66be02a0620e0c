// A program built to load the updater's module on first use: the real module works through
// its table, anything else in its place is refused with a message, and a program without it
// reports a failed check like any other.
#include <gtest/gtest.h>

#include "tests/tray/updater/support.h"
#include "tray/state/settings.h"
#include "tray/tray.h"
#include "tray/updater/flow.h"
#include "tray/updater/io.h"

namespace cinevo::updater {
namespace {

using namespace std::chrono_literals;

// One loaded table is taken through one-shot verification, streaming verification, extraction and
// a download. The calls go through the returned pointer, so what is tested is the code inside the
// module. The ASSERT checks stop the test before a failed result would be dereferenced.
TEST(UpdaterModule, TheBuiltModuleVerifiesFetchesAndExtractsThroughItsTable) {
  auto t = io::load_module(CINEVO_TEST_IO_MODULE);
  ASSERT_TRUE(t) << t.error();
  // Loading again gives the same table: the module stays loaded.
  ASSERT_EQ(*io::load_module(CINEVO_TEST_IO_MODULE), *t);

  const test::Minisign tool;
  const std::string data = "package bytes";
  const std::string signature = test::base64(tool.sign(tool.key(), data));
  EXPECT_TRUE((*t)->verify_package(tool.key().pub_base64, signature, data));
  EXPECT_EQ((*t)->verify_package(tool.key().pub_base64, signature, "other bytes").error(),
            "The signature verification failed");

  // The verifier takes the package in pieces. "package " has 8 bytes and "bytes" has 5, which join
  // to the same 13 bytes that were signed above, so finish() must accept them.
  auto verifier = (*t)->start_verifier(tool.key().pub_base64, signature);
  ASSERT_TRUE(verifier) << verifier.error();
  ASSERT_TRUE((*verifier)->prehashed());
  (*verifier)->update("package ");
  (*verifier)->update("bytes");
  EXPECT_TRUE((*verifier)->finish());

  const cinevo::test::TempDir dir;
  ASSERT_TRUE((*t)->extract_zip(test::make_zip({{"setup.exe", "MZ"}}), dir.path()));
  EXPECT_EQ(test::read_text(dir.path() / "setup.exe"), "MZ");
  // A broken archive has to come back as a failed result, not as an exception.
  EXPECT_FALSE((*t)->extract_zip("not an archive", dir.path()));

  test::TestServer server;
  server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  server.start();
  http::Options options;
  // The client is handed the test PKI's own CA file to check the server against.
  options.ca_file = test::Pki::get().ca_cert;
  auto response = (*t)->http_get({server.url("/hello"), {}, 1024, {}}, options);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
}

TEST(UpdaterModule, WhatIsNotTheModuleIsRefusedWithAMessage) {
  const cinevo::test::TempDir dir;
  // This file exists but cannot be loaded as a library, unlike missing.so, which is never created.
  test::write_text(dir.path() / "text.so", "not a library");
  struct Case {
    std::filesystem::path file;
    std::string message;  // a part of the error
  };
  // The rows run from files that cannot be opened to libraries that load but fail a later check:
  // the entry point, the interface, then the version. The last text stops before this program's
  // own version, which changes between builds.
  const Case cases[] = {
      {dir.path() / "missing.so", "No such file or directory"},
      {dir.path() / "text.so", "text.so"},
      {CINEVO_TEST_NO_ENTRY_MODULE, "not the updater's module (no entry point)"},
      {CINEVO_TEST_OTHER_ABI_MODULE, "built for another interface than this program's"},
      {CINEVO_TEST_OTHER_BUILD_MODULE, "from version 0.0.1, this program is "},
  };
  for (const auto& c : cases) {
    auto t = io::load_module(c.file);
    ASSERT_FALSE(t) << c.file;
    EXPECT_NE(t.error().find(c.message), std::string::npos) << t.error();
  }
}

TEST(UpdaterModule, ItIsLookedForNextToTheProgramThenInThePrivateLibraryFolder) {
  // The comparison covers the order too: the folder of the program comes first, so /usr/bin/cinevo
  // gives /usr/bin/libcinevo-updater-io.so.
  EXPECT_EQ(io::module_candidates("/usr/bin/cinevo"),
            (std::vector<std::filesystem::path>{"/usr/bin/libcinevo-updater-io.so",
                                                CINEVO_TEST_INSTALLED_MODULE}));
}

// This test program has no module beside it: a check is an ordinary failed check.
TEST(UpdaterModule, AProgramWithoutItsModuleReportsAFailedCheck) {
  const cinevo::test::TempDir tmp;
  auto app = test::make_app({{"endpoints", {"https://127.0.0.1:9/latest.json"}},
                             {"pubkey", "unused"}});
  app->set_app_data_dir(tmp.path());
  ASSERT_TRUE(app->start(nullptr, nullptr));
  tray::TrayBaseConfig config;
  config.app_name = "Cinevo";
  ASSERT_TRUE(tray::init(*app, config));
  std::vector<std::string> statuses;
  std::mutex lock;
  // The check runs in a spawned task, so the list is filled under the mutex and read under it at
  // the end.
  app->listen("updater:status", [&](const std::string& payload) {
    std::lock_guard g(lock);
    statuses.push_back(payload);
  });

  testing::internal::CaptureStderr();
  // The task holds its own reference to the flag, which stays valid even if a failed ASSERT ends
  // the test early.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(app->spawn("test-run", [app, finished] {
    tray::check_for_updates(app, true);
    *finished = true;
  }));
  // The flag is set after check_for_updates returns. The loop then runs until idle, so pending
  // work is done before the output and boxes are read.
  EXPECT_TRUE(app->run_until([&] { return finished->load(); }));
  EXPECT_TRUE(app->run_until_idle());
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string prefix = "load the updater's network and signature module: ";
  // rfind with position 0 gives 0 only if the text starts with the prefix; the folders named after
  // it vary.
  EXPECT_EQ(err.rfind("[updater] check failed: " + prefix + "libcinevo-updater-io.so is neither in ",
                      0),
            0u)
      << err;
  ASSERT_EQ(app->message_boxes().size(), 1u);
  EXPECT_EQ(app->message_boxes()[0].title, "Cinevo \u2014 Check for Updates");
  EXPECT_EQ(app->message_boxes()[0].body.rfind("Could not check for updates.\n\n" + prefix, 0), 0u);
  std::lock_guard g(lock);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0].find("\"checking\""), std::string::npos);
  EXPECT_NE(statuses[1].find("\"error\""), std::string::npos);
  EXPECT_FALSE(tray::quitting(*app));
}

}  // namespace
}  // namespace cinevo::updater
