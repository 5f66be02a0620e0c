// Stand-ins for a module that is not the updater's own (built three ways by the loader test).
#include "tray/updater/io.h"

#ifdef CINEVO_TEST_NO_ENTRY
extern "C" __attribute__((visibility("default"))) int cinevo_something_else() { return 1; }
#else
namespace {
const cinevo::updater::io::Table kOther{.abi = cinevo::updater::io::kAbi, .build = "0.0.1"};
}  // namespace

extern "C" __attribute__((visibility("default"))) const cinevo::updater::io::Table*
cinevo_updater_io_table(std::uint32_t) {
  return CINEVO_TEST_OTHER_BUILD ? &kOther : nullptr;
}
#endif
