#include "tray/updater/minisign.h"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "tray/updater/text.h"

namespace cinevo::updater::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

const char* const malformed = "Invalid encoding in minisign data";
const char* const unexpected_algorithm = "Unexpected signature algorithm";
const char* const other_key = "The signature was created with a different key than the one provided";
const char* const mismatch = "The signature verification failed";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view line) {
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

// Lines without their ending ("\n" or "\r\n"); trailing blank lines dropped. Trailing spaces
// and tabs stay: the trusted comment is signed with them, the other lines trim their own.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim_blanks(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Decodes one base64 line that must give exactly `N` bytes.
template <std::size_t N>
bool decode_exact(std::string_view line, std::array<std::uint8_t, N + 10>& out) {
  std::size_t len = 0;
  return sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &len,
                           nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == N;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

base::Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return base::fail("libsodium could not be initialised");
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return base::fail("not valid base64 text");
  out.resize(len);
  return out;
}

base::Result<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return base::fail("libsodium could not be initialised");
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !starts_with(lines[0], untrusted_prefix)) return base::fail(malformed);
  std::array<std::uint8_t, 2 + 8 + 32 + 10> raw{};
  if (!decode_exact<2 + 8 + 32>(trim_blanks(lines[1]), raw)) return base::fail(malformed);
  if (raw[0] != 'E' || raw[1] != 'd') return base::fail(unexpected_algorithm);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

base::Result<Signature> parse_signature(std::string_view text) {
  if (!sodium_ready()) return base::fail("libsodium could not be initialised");
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !starts_with(lines[0], untrusted_prefix) ||
      !starts_with(lines[2], trusted_prefix))
    return base::fail(malformed);
  std::array<std::uint8_t, 2 + 8 + 64 + 10> raw{};
  if (!decode_exact<2 + 8 + 64>(trim_blanks(lines[1]), raw)) return base::fail(malformed);
  Signature sig;
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.algorithm = Algorithm::legacy;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.algorithm = Algorithm::prehashed;
  } else {
    return base::fail(unexpected_algorithm);
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::array<std::uint8_t, 64 + 10> global{};
  if (!decode_exact<64>(trim_blanks(lines[3]), global)) return base::fail(malformed);
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

namespace {

// The signature over the package (or its hash), then the global one.
base::Status check_signatures(const PublicKey& key, const Signature& sig, const unsigned char* msg,
                              std::size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
    return base::fail(mismatch);
  // The trusted comment is covered by the global signature, made over signature || comment.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(
          sig.global_signature.data(),
          reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
          key.key.data()) != 0)
    return base::fail(mismatch);
  return {};
}

}  // namespace

base::Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return base::fail("libsodium could not be initialised");
  if (sig.key_id != key.key_id) return base::fail(other_key);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (sig.algorithm == Algorithm::prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    return check_signatures(key, sig, hash.data(), hash.size());
  }
  return check_signatures(key, sig, bytes, data.size());
}

namespace {

base::Result<std::pair<PublicKey, Signature>> read_settings(std::string_view pubkey_base64,
                                                           std::string_view signature_base64) {
  auto key_text = decode_base64(pubkey_base64);
  if (!key_text)
    return base::fail(
        "The updater public key is not valid base64 text. It must be the contents of the "
        "minisign public key file, as a string.");
  auto key = parse_public_key(*key_text);
  if (!key) return base::fail(key.error());
  auto sig_text = decode_base64(signature_base64);
  if (!sig_text)
    return base::fail("The signature `" + detail::shorten(signature_base64) +
                      "` is not valid base64 text. It must be the contents of the package's "
                      "signature file, as a string.");
  auto sig = parse_signature(*sig_text);
  if (!sig) return base::fail(sig.error());
  return std::pair{*key, *sig};
}

}  // namespace

base::Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                            std::string_view data) {
  auto read = read_settings(pubkey_base64, signature_base64);
  if (!read) return base::fail(read.error());
  return verify(read->first, read->second, data);
}

struct StreamVerifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
};

StreamVerifier::StreamVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;
StreamVerifier::~StreamVerifier() = default;

base::Result<StreamVerifier> StreamVerifier::start(std::string_view pubkey_base64,
                                                   std::string_view signature_base64) {
  auto read = read_settings(pubkey_base64, signature_base64);
  if (!read) return base::fail(read.error());
  // Another key's signature can be refused before a byte is fetched.
  if (read->second.key_id != read->first.key_id) return base::fail(other_key);
  auto state = std::make_unique<State>();
  state->key = read->first;
  state->signature = read->second;
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return StreamVerifier(std::move(state));
}

bool StreamVerifier::prehashed() const {
  return state_->signature.algorithm == Algorithm::prehashed;
}

void StreamVerifier::update(std::string_view piece) {
  if (!prehashed()) return;
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(piece.data()),
                            piece.size());
}

base::Status StreamVerifier::finish() {
  if (!prehashed()) return base::fail(mismatch);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state_->hash, hash.data(), hash.size());
  return check_signatures(state_->key, state_->signature, hash.data(), hash.size());
}

base::Status StreamVerifier::finish_legacy(std::string_view whole) {
  return verify(state_->key, state_->signature, whole);
}

}  // namespace cinevo::updater::minisign
