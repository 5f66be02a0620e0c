// The table of the updater's network, signature and archive functions: the entry of the
// lazily loaded module, and what builds that link the code in use directly.
#include "tray/updater/archive.h"
#include "tray/updater/io.h"
#include "tray/updater/minisign.h"

namespace cinevo::updater::io {
namespace {

class StreamPackageVerifier final : public PackageVerifier {
 public:
  explicit StreamPackageVerifier(minisign::StreamVerifier verifier)
      : verifier_(std::move(verifier)) {}
  bool prehashed() const override { return verifier_.prehashed(); }
  void update(std::string_view piece) override { verifier_.update(piece); }
  base::Status finish() override { return verifier_.finish(); }
  base::Status finish_legacy(std::string_view whole) override {
    return verifier_.finish_legacy(whole);
  }

 private:
  minisign::StreamVerifier verifier_;
};

base::Result<std::unique_ptr<PackageVerifier>> start(std::string_view pubkey_base64,
                                                     std::string_view signature_base64) {
  auto verifier = minisign::StreamVerifier::start(pubkey_base64, signature_base64);
  if (!verifier) return base::fail(verifier.error());
  return std::unique_ptr<PackageVerifier>(
      std::make_unique<StreamPackageVerifier>(std::move(*verifier)));
}

const Table kTable{
    .abi = kAbi,
    .build = CINEVO_UPDATER_IO_BUILD,
    .http_get = &http::get,
    .verify_package = &minisign::verify_package,
    .start_verifier = &start,
    .extract_zip = &updater::extract_zip,
};

}  // namespace
}  // namespace cinevo::updater::io

#ifdef _WIN32
#define CINEVO_IO_ENTRY
#else
#define CINEVO_IO_ENTRY __attribute__((visibility("default")))
#endif

extern "C" CINEVO_IO_ENTRY const cinevo::updater::io::Table*
cinevo_updater_io_table(std::uint32_t abi) {
  return abi == cinevo::updater::io::kAbi ? &cinevo::updater::io::kTable : nullptr;
}
