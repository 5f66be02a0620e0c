// One cookie poll cycle with 200 tracked cookies and nothing new, side by side: against the
// real web engine (WebKitGTK) and against the in-memory engine, whose answer costs next to
// nothing, so that its figure is the shell's own work (capture, file read and parse,
// signature). Also the engine's cookie list alone. file_bytes_written must be 0.
//
//   bash bench/cookies/run.sh    (a display and a session bus; XDG folders of its own)
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "app/config.h"
#include "platform/fake/fake.h"
#include "shell/page/cookies.h"
#include "shell/page/session.h"
#include "tray/state/settings.h"

namespace {

using namespace cinevo;

constexpr int kCookies = 200;

std::vector<shell::page::StoredCookie> tracked_cookies() {
  std::vector<shell::page::StoredCookie> out;
  for (int i = 0; i < kCookies; ++i)
    out.push_back({.url = "",
                   .name = (i == 0 ? std::string("X-HALDEN-SESSION-TOKEN") : "c" + std::to_string(i)),
                   .value = std::string(40, char('a' + i % 26)),
                   .domain = i % 2 ? ".haldencloud.example" : "www.haldencloud.example",
                   .path = "/",
                   .expiration_date = 2000000000});
  return out;
}

// Bytes written to cookies.json: its size when it was replaced or touched, else nothing.
struct FileMark {
  ino_t inode = 0;
  timespec modified{};
  off_t size = 0;
};
FileMark mark(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim, st.st_size};
}
double bytes_written(const FileMark& before, const FileMark& after) {
  const bool same = before.inode == after.inode &&
                    before.modified.tv_sec == after.modified.tv_sec &&
                    before.modified.tv_nsec == after.modified.tv_nsec;
  return same ? 0.0 : static_cast<double>(after.size);
}

struct Subject {
  platform::App* app = nullptr;
  std::shared_ptr<platform::WebView> view;
};
Subject webkit, memory;

void poll_cycle(benchmark::State& state, Subject& s) {
  const auto file = *shell::page::cookie_file_path(*s.app);
  const FileMark before = mark(file);
  for (auto _ : state) {
    auto st = shell::page::persist_cookies(*s.app, *s.view);
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.counters["file_bytes_written"] = bytes_written(before, mark(file));
}

void BM_PollCycle_WebKit(benchmark::State& state) { poll_cycle(state, webkit); }
void BM_PollCycle_InMemoryEngine(benchmark::State& state) { poll_cycle(state, memory); }
void BM_EngineCookieList_WebKit(benchmark::State& state) {
  for (auto _ : state) {
    auto list = webkit.view->cookies();
    if (!list || list->size() < kCookies) state.SkipWithError("cookie list");
  }
}

BENCHMARK(BM_PollCycle_WebKit)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PollCycle_InMemoryEngine)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EngineCookieList_WebKit)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Puts the cookies into the engine and writes cookies.json once, as a first poll would.
bool prepare(Subject& s) {
  auto applied = shell::page::apply_cookies(*s.app, *s.view, tracked_cookies());
  if (!applied || *applied != kCookies) {
    std::cerr << "apply: " << (applied ? std::to_string(*applied) : applied.error()) << "\n";
    return false;
  }
  auto st = shell::page::persist_cookies(*s.app, *s.view);
  if (!st) std::cerr << "first persist: " << st.error() << "\n";
  return static_cast<bool>(st);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "/tmp";

  // The in-memory engine; its loop thread is one that has ended, so that the benchmark's
  // thread may ask it for cookies, and a pump thread serves the cookie writer.
  platform::fake::FakeBuilder fake_builder;
  auto fake = std::static_pointer_cast<platform::fake::FakeApp>(
      *fake_builder.build(app::build_context()));
  fake->set_app_data_dir(std::filesystem::path(data) / "in-memory");
  std::atomic<bool> stop{false};
  std::thread fake_loop([&] {
    (void)fake->start({}, [](const std::shared_ptr<platform::App>& a) -> base::Status {
      platform::WindowConfig config;
      config.label = "main";
      return a->create_window(config) ? base::Status{} : base::fail("no window");
    });
    // Serves the loop in real time: the fake's clock is not needed here.
    while (!stop) {
      fake->pump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  while (!fake->get_window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  memory = {fake.get(), fake->get_window("main")->webview()};

  int status = 1;
  std::thread driver;
  auto builder = platform::create_builder({"poll-bench"});
  builder->setup([&](const std::shared_ptr<platform::App>& app) -> base::Status {
    platform::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.visible = false;
    config.data_directory = std::filesystem::path(data) / "webview";
    auto window = app->create_window(config);
    if (!window) return base::fail(window.error());
    webkit = {app.get(), (*window)->webview()};
    driver = std::thread([&, app] {
      if (prepare(webkit) && prepare(memory)) {
        benchmark::RunSpecifiedBenchmarks();
        status = 0;
      }
      (void)app->exit(0);
    });
    return {};
  });
  auto app = builder->build(app::build_context());
  if (!app) {
    std::cerr << app.error() << "\n";
    return 1;
  }
  builder->run(*app, [](const std::shared_ptr<platform::App>&, platform::RunEvent&) {});
  if (driver.joinable()) driver.join();
  stop = true;
  fake_loop.join();
  benchmark::Shutdown();
  return status;
}
