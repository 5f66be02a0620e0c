// The updater's network, signature and archive work (libcurl, libsodium, libzip) behind one
// table of functions. A program built to load it lazily finds the table in a module of its own
// the first time an update needs it, so start-up does not load those libraries; tests and
// other builds have it linked in. Either way callers use the functions below, and a module that
// cannot be loaded makes them fail with an ordinary error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray/updater/http.h"

namespace cinevo::updater::io {

// Raised whenever Table or PackageVerifier change shape: a module from another build is
// refused instead of called.
inline constexpr std::uint32_t kAbi = 1;

// A package's signature check fed piece by piece (minisign::StreamVerifier behind a virtual
// interface, so that the program calls it without linking it).
class PackageVerifier {
 public:
  virtual ~PackageVerifier() = default;
  virtual bool prehashed() const = 0;
  virtual void update(std::string_view piece) = 0;
  virtual base::Status finish() = 0;
  virtual base::Status finish_legacy(std::string_view whole) = 0;
};

struct Table {
  std::uint32_t abi;
  const char* build;  // the program version the module was built with
  base::Result<http::Response> (*http_get)(const http::Request&, const http::Options&);
  base::Status (*verify_package)(std::string_view pubkey_base64,
                                 std::string_view signature_base64, std::string_view data);
  base::Result<std::unique_ptr<PackageVerifier>> (*start_verifier)(
      std::string_view pubkey_base64, std::string_view signature_base64);
  base::Status (*extract_zip)(std::string_view bytes, const std::filesystem::path& dir);
};

// The table, loaded once (on the first call) or linked in.
base::Result<const Table*> table();

base::Result<http::Response> http_get(const http::Request& request, const http::Options& options);
base::Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                            std::string_view data);
base::Result<std::unique_ptr<PackageVerifier>> start_verifier(std::string_view pubkey_base64,
                                                              std::string_view signature_base64);
base::Status extract_zip(std::string_view bytes, const std::filesystem::path& dir);

// Lazily loading builds: the module's file name, where it is looked for (next to the
// executable, then in the installed program's private library folder), and loading one file.
inline constexpr char kModuleName[] = "libcinevo-updater-io.so";
std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& executable);
base::Result<const Table*> load_module(const std::filesystem::path& file);

}  // namespace cinevo::updater::io

// The module's one entry: its table when built for `abi`, nothing otherwise.
extern "C" const cinevo::updater::io::Table* cinevo_updater_io_table(std::uint32_t abi);
