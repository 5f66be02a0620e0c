// Kept apart from the rest of run so that tests, which bring their own backend, never pull in
// the linked backend's builder.
#include <cstdio>
#include <cstdlib>

#include "shell/shell.h"

namespace cinevo::shell {

void run(AppDescriptor descriptor, platform::AppContext context) {
  auto builder = platform::create_builder(platform::process_args());
  const int code = run_with(*builder, descriptor, std::move(context));
  std::fflush(nullptr);
  std::_Exit(code);  // detached workers may still run: skip static destructors
}

}  // namespace cinevo::shell
