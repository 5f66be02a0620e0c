// Facilities of the Win32 backend under Wine that the contract suite does not reach: launch at
// log-on through the per-user Run key, ShellExecuteW with a parameter string (the installer
// hand-off), and balloons, which need a tray icon to come from.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace cinevo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Builds an application and runs `body` on a thread of its own while the loop runs.
void with_app(const std::function<void(const std::shared_ptr<App>&)>& body) {
  auto builder = create_builder({"facilities-test"});
  AppContext context;
  context.product_name = "Cinevo Facilities";
  context.identifier = "org.cinevo.facilities-test";
  auto built = builder->build(std::move(context));
  ASSERT_TRUE(built) << built.error();
  auto app = *built;
  std::thread driver([&] {
    body(app);
    (void)app->exit(0);
  });
  EXPECT_EQ(builder->run(app, [](const std::shared_ptr<App>&, RunEvent&) {}), 0);
  driver.join();
}

std::optional<std::wstring> run_value(const wchar_t* name) {
  wchar_t data[1024];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name, RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

TEST(Win32Facilities, AutostartIsThePerUserRunKeyNamingThisProgram) {
  with_app([](const std::shared_ptr<App>& app) {
    ASSERT_TRUE(app->set_autostart(true));
    EXPECT_EQ(app->autostart_enabled(), Result<bool>(true));
    // The program alone, quoted: log-on starts it without arguments.
    EXPECT_EQ(run_value(L"Cinevo Facilities"),
              std::optional<std::wstring>(L"\"" + base::running_executable().wstring() + L"\""));
    ASSERT_TRUE(app->set_autostart(false));
    EXPECT_EQ(app->autostart_enabled(), Result<bool>(false));
    EXPECT_EQ(run_value(L"Cinevo Facilities"), std::nullopt);
    // Unregistering what is not registered is no failure.
    EXPECT_TRUE(app->set_autostart(false));
  });
}

TEST(Win32Facilities, ShellOpenRunsTheProgramWithTheParameterStringAsGiven) {
  test::TempDir tmp;
  const fs::path log = tmp.path() / "ran.txt";
  SetEnvironmentVariableW(L"CINEVO_URL_LOG", log.wstring().c_str());
  const fs::path program = base::running_executable().parent_path() / "cinevo_url_recorder.exe";
  with_app([&](const std::shared_ptr<App>& app) {
    ASSERT_TRUE(app->shell_open(program, "/P /R /ARGS \"--start-minimised\""));
    std::string line;
    for (int i = 0; i < 200 && line.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(log);
      std::getline(in, line);
    }
    EXPECT_EQ(line, "/P|/R|/ARGS|--start-minimised");

    auto missing = app->shell_open(tmp.path() / "no-installer.exe", "/S");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("shell open: ", 0), 0u) << missing.error();
  });
}

TEST(Win32Facilities, BalloonsComeFromTheTrayIcon) {
  with_app([](const std::shared_ptr<App>& app) {
    auto without = app->notify("Download complete", "report.pdf saved to Downloads");
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), "notify: no tray icon to show the notification from");
    TrayConfig config;
    config.id = "main-tray";
    config.tooltip = "Cinevo Facilities";
    auto tray = app->create_tray(std::move(config));
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE((*tray)->shown());
    auto st = app->notify("Download complete", "report.pdf saved to Downloads");
    EXPECT_TRUE(st) << st.error();
  });
}

}  // namespace
}  // namespace cinevo::platform
