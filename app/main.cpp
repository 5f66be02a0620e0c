// Entry point: builds the application context on a large-stack thread, then hands it and the
// product's descriptor to the shell on the main thread.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "app/config.h"
#include "cinevo/build_config.h"
#include "shell/shell.h"

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<cinevo::platform::AppContext> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-app-context");
  try {
    job->context = cinevo::app::build_context();
  } catch (...) {
    // Reported by the main thread, which finds no context.
  }
  return nullptr;
}

}  // namespace

#ifdef _WIN32
// The Windows entry point of a GUI-subsystem program built for wide characters (-municode);
// its arguments are the system's handles, unused here.
extern "C" int __stdcall wWinMain(void*, void*, wchar_t*, int) {
#else
int main() {
#endif
  const cinevo::shell::AppDescriptor descriptor{cinevo::build::product_name,
                                                cinevo::build::start_url};
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (const int rc = pthread_create(&thread, &attr, build_context, &job); rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << '\n';
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "the generated application context failed during creation\n";
    std::fflush(nullptr);
    std::_Exit(101);
  }
  cinevo::shell::run(descriptor, std::move(*job.context));
}
