// A minisign key made for a benchmark, and signatures in the forms the minisign tool writes,
// as the updater's settings and manifest carry them (base64 of the whole file).
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <sodium.h>

namespace cinevo::bench {

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

class BenchSigner {
 public:
  BenchSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
    key_id_.resize(8);
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The public key file, as the updater's "pubkey" setting.
  std::string pubkey_setting() const {
    return b64("untrusted comment: minisign public key\n" +
               b64("Ed" + key_id_ + std::string(reinterpret_cast<const char*>(pk_), sizeof pk_)) +
               "\n");
  }

  // A signature file over `message`: "ED" when it is the package's BLAKE2b-512 hash, "Ed" when
  // it is the package itself.
  std::string signature(const std::string& algorithm, const unsigned char* message,
                        std::size_t size) const {
    const std::string sig = sign(message, size);
    const std::string comment = "timestamp:1700000000\tfile:package";
    const std::string global_message = sig + comment;
    const std::string global =
        sign(reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size());
    return b64("untrusted comment: signature from minisign secret key\n" +
               b64(algorithm + key_id_ + sig) + "\ntrusted comment: " + comment + "\n" +
               b64(global) + "\n");
  }

 private:
  std::string sign(const unsigned char* message, std::size_t size) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, message, size, sk_);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  std::string key_id_;
};

inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

}  // namespace cinevo::bench
