#include "tray/updater/io.h"

namespace cinevo::updater::io {
namespace {

constexpr char kPrefix[] = "load the updater's network and signature module";

}  // namespace

base::Result<http::Response> http_get(const http::Request& request, const http::Options& options) {
  auto t = table();
  if (!t) return base::fail(kPrefix, t.error());
  return (*t)->http_get(request, options);
}

base::Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                            std::string_view data) {
  auto t = table();
  if (!t) return base::fail(kPrefix, t.error());
  return (*t)->verify_package(pubkey_base64, signature_base64, data);
}

base::Result<std::unique_ptr<PackageVerifier>> start_verifier(std::string_view pubkey_base64,
                                                              std::string_view signature_base64) {
  auto t = table();
  if (!t) return base::fail(kPrefix, t.error());
  return (*t)->start_verifier(pubkey_base64, signature_base64);
}

base::Status extract_zip(std::string_view bytes, const std::filesystem::path& dir) {
  auto t = table();
  if (!t) return base::fail(kPrefix, t.error());
  return (*t)->extract_zip(bytes, dir);
}

}  // namespace cinevo::updater::io
