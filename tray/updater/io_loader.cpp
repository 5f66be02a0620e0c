// The program loads the updater's module, and with it libcurl, libsodium and libzip, the first
// time an update needs it rather than at start-up.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <system_error>

#include "tray/updater/io.h"

namespace cinevo::updater::io {

std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path();
  return {dir / kModuleName, (dir / CINEVO_UPDATER_IO_INSTALLED_DIR / kModuleName).lexically_normal()};
}

base::Result<const Table*> load_module(const std::filesystem::path& file) {
  ::dlerror();
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    return base::fail(e ? e : file.string() + ": cannot be loaded");
  }
  const auto refuse = [&](const std::string& why) {
    ::dlclose(handle);
    return base::fail(file.string() + ": " + why);
  };
  using Entry = const Table* (*)(std::uint32_t);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "cinevo_updater_io_table"));
  if (entry == nullptr) return refuse("not the updater's module (no entry point)");
  const Table* t = entry(kAbi);
  if (t == nullptr || t->abi != kAbi)
    return refuse("built for another interface than this program's (" + std::to_string(kAbi) +
                  ")");
  if (t->build == nullptr || std::string_view(t->build) != CINEVO_UPDATER_IO_BUILD)
    return refuse(std::string("from version ") + (t->build ? t->build : "?") +
                  ", this program is " + CINEVO_UPDATER_IO_BUILD);
  // Loaded for the rest of the process: the table points into it.
  return t;
}

base::Result<const Table*> table() {
  static std::mutex mutex;
  static const Table* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("find the program: " + ec.message());
  const auto candidates = module_candidates(executable);
  // The first that exists is the one meant; a broken one is reported, not skipped. A failure
  // is not remembered: the next check looks again.
  for (const auto& file : candidates) {
    if (!std::filesystem::exists(file, ec)) continue;
    auto t = load_module(file);
    if (!t) return t;
    loaded = *t;
    return loaded;
  }
  return base::fail(std::string(kModuleName) + " is neither in " +
                    candidates.front().parent_path().string() + " nor in " +
                    candidates.back().parent_path().string());
}

}  // namespace cinevo::updater::io
