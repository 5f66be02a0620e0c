// A second launch for the single-instance test: builds an application with the guard. When
// another copy runs, the build hands this launch to it and the process ends with 0; when none
// runs, this copy would be the running one: it says so with status 3 and ends.
#include <cstdio>

#include "platform/platform.h"

int main() {
  using namespace cinevo::platform;
  auto builder = create_builder(process_args());
  builder->single_instance(
      [](const std::shared_ptr<App>&, std::vector<std::string>, std::string) {});
  AppContext context;
  context.identifier = "org.cinevo.instance-test";
  auto app = builder->build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  return 3;
}
