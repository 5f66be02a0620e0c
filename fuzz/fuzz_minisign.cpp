// minisign readers: base64, public-key text and signature text, and verification with what
// they give.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tray/updater/minisign.h"

using namespace cinevo::updater::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = parse_public_key(text);
  auto sig = parse_signature(text);
  if (key && sig) (void)verify(*key, *sig, text);
  if (sig) {
    // A key with the signature's own id gets as far as the cryptographic check.
    PublicKey same_id;
    same_id.key_id = sig->key_id;
    if (verify(same_id, *sig, "package").error() ==
        "The signature was created with a different key than the one provided")
      __builtin_trap();
  }
  // The settings and the manifest carry the files in base64.
  if (auto decoded = decode_base64(text)) {
    (void)parse_public_key(*decoded);
    (void)parse_signature(*decoded);
  }
  const auto nl = text.find('\n');
  if (nl != std::string_view::npos)
    (void)verify_package(text.substr(0, nl), text.substr(nl + 1), "package");
  return 0;
}
