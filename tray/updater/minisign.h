// minisign public keys and signatures: text formats and verification (Ed25519 over the raw
// bytes for legacy signatures, over their BLAKE2b-512 hash for pre-hashed ones, and the
// global signature over the signature and the trusted comment).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cinevo::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { legacy, prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 (with padding); spaces and line breaks are skipped. Nothing on failure.
base::Result<std::string> decode_base64(std::string_view text);

// The text of a public-key file: "untrusted comment: ..." and the key line.
base::Result<PublicKey> parse_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global
// signature.
base::Result<Signature> parse_signature(std::string_view text);

base::Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The whole check as the updater settings and the manifest give it: both arguments are the
// base64 text of the files.
base::Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                            std::string_view data);

// Verification of a package that arrives in pieces: pre-hashed signatures hash each piece as
// it comes; legacy ones sign the raw bytes, which the caller hands over whole at the end (a
// mapped file, for instance).
class StreamVerifier {
 public:
  // Reads both settings' forms as verify_package does, with its messages.
  static base::Result<StreamVerifier> start(std::string_view pubkey_base64,
                                            std::string_view signature_base64);
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;
  ~StreamVerifier();

  bool prehashed() const;
  void update(std::string_view piece);  // pre-hashed only; ignored for legacy
  base::Status finish();                              // pre-hashed
  base::Status finish_legacy(std::string_view whole);  // legacy: the whole package

 private:
  struct State;
  explicit StreamVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace cinevo::updater::minisign
