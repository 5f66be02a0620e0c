// The single-instance guard of the Win32 backend under Wine: a later launch hands its
// arguments and working directory to the running copy and ends with 0; once the running copy
// has cleaned up, a launch runs on its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/completion.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace cinevo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path probe_path() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path() / L"cinevo_instance_probe.exe";
}

// Runs the probe with `args` in `cwd` and returns its exit status (-1: it did not start or end).
int launch_probe(const std::wstring& args, const fs::path& cwd) {
  std::wstring command = L"\"" + probe_path().wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      cwd.wstring().c_str(), &si, &pi))
    return -1;
  CloseHandle(pi.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool on_loop = false;
};

TEST(SingleInstance, LaterLaunchReachesTheRunningCopyWithItsArgumentsAndFolder) {
  test::TempDir elsewhere;
  const fs::path cwd = elsewhere.path() / u8"d\u00e9j\u00e0 vu";
  fs::create_directories(cwd);

  auto heard = std::make_shared<base::OneShot<Launch>>();
  auto builder = create_builder({"instance-test"});
  builder->single_instance(
      [heard](const std::shared_ptr<App>& app, std::vector<std::string> args, std::string dir) {
        heard->send({std::move(args), std::move(dir), app->on_main_thread()});
      });
  AppContext context;
  context.identifier = "org.cinevo.instance-test";
  auto built = builder->build(std::move(context));
  ASSERT_TRUE(built) << built.error();
  auto app = *built;

  int handed_over = -1;
  int afterwards = -1;
  std::optional<Launch> launch;
  std::thread driver([&] {
    handed_over = launch_probe(L"one \"two words\"", cwd);
    launch = heard->wait_for(20s);
    (void)app->exit(0);
  });
  const int code = builder->run(app, [](const std::shared_ptr<App>&, RunEvent&) {});
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(handed_over, 0);
  ASSERT_TRUE(launch);
  ASSERT_EQ(launch->args.size(), 3u);
  EXPECT_EQ(fs::path(std::u8string(launch->args[0].begin(), launch->args[0].end())).filename(),
            "cinevo_instance_probe.exe");
  EXPECT_EQ(launch->args[1], "one");
  EXPECT_EQ(launch->args[2], "two words");
  EXPECT_EQ(fs::path(std::u8string(launch->cwd.begin(), launch->cwd.end())), cwd);
  EXPECT_TRUE(launch->on_loop);

  // The run has ended and cleaned up: the claim is free for the next launch.
  afterwards = launch_probe(L"", cwd);
  EXPECT_EQ(afterwards, 3);
}

}  // namespace
}  // namespace cinevo::platform
