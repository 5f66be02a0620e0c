// A 256 MiB pre-hashed package streamed into its owner-only file while it is hashed, as the
// update download does, piece by piece (64 KiB, about what the transfer hands over), then
// verified. Prints throughput, the time from the last byte to the verdict, and the process's
// peak resident memory against the goal of 48 MiB. The package is made on disk piece by
// piece, so nothing in this process ever holds it whole.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "tray/updater/minisign.h"
#include "tray/updater/updater.h"

namespace {

constexpr std::size_t package_size = 256u << 20;
constexpr std::size_t piece_size = 64u << 10;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path package;
  std::string pubkey_setting;
  std::string signature;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    char pattern[] = "/tmp/cinevo-stream-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    package = dir / "package";
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::string key_id(8, '\0');
    randombytes_buf(key_id.data(), key_id.size());
    pubkey_setting =
        b64("untrusted comment: minisign public key\n" +
            b64("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) + "\n");
    crypto_generichash_state hash_state;
    crypto_generichash_init(&hash_state, nullptr, 0, crypto_generichash_BYTES_MAX);
    FILE* out = std::fopen(package.c_str(), "wb");
    std::string piece(1u << 20, '\0');
    for (std::size_t done = 0; done < package_size; done += piece.size()) {
      randombytes_buf(piece.data(), piece.size());
      crypto_generichash_update(&hash_state, reinterpret_cast<unsigned char*>(piece.data()),
                                piece.size());
      std::fwrite(piece.data(), 1, piece.size(), out);
    }
    std::fclose(out);
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash_state, hash, sizeof hash);
    const auto sign = [&](const unsigned char* msg, std::size_t len) {
      unsigned char sig[crypto_sign_BYTES];
      crypto_sign_detached(sig, nullptr, msg, len, sk);
      return std::string(reinterpret_cast<char*>(sig), sizeof sig);
    };
    const std::string sig = sign(hash, sizeof hash);
    const std::string comment = "timestamp:1700000000\tfile:package";
    const std::string global_message = sig + comment;
    const std::string global =
        sign(reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size());
    signature =
        b64("untrusted comment: signature from minisign secret key\n" + b64("ED" + key_id + sig) +
            "\ntrusted comment: " + comment + "\n" + b64(global) + "\n");
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_StreamPrehashed256MiB(benchmark::State& state) {
  auto& f = fixture();
  double wall = 0, last_byte_to_verdict = 0;
  std::string piece(piece_size, '\0');
  for (auto _ : state) {
    const auto out_path = f.dir / "download";
    std::filesystem::remove(out_path);
    const auto start = std::chrono::steady_clock::now();
    auto verifier = cinevo::updater::minisign::StreamVerifier::start(f.pubkey_setting, f.signature);
    auto sink = cinevo::updater::PackageFile::create(out_path);
    if (!verifier || !sink) {
      state.SkipWithError("cannot start");
      return;
    }
    const int in = ::open(f.package.c_str(), O_RDONLY);
    for (;;) {
      const ssize_t n = ::read(in, piece.data(), piece.size());
      if (n <= 0) break;
      const std::string_view got(piece.data(), static_cast<std::size_t>(n));
      verifier->update(got);
      if (!sink->write(got)) state.SkipWithError("write failed");
    }
    ::close(in);
    const auto last_byte = std::chrono::steady_clock::now();
    (void)sink->close();
    auto st = verifier->finish();
    const auto end = std::chrono::steady_clock::now();
    if (!st) state.SkipWithError(st.error().c_str());
    wall += std::chrono::duration<double>(end - start).count();
    last_byte_to_verdict += std::chrono::duration<double, std::milli>(end - last_byte).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
  state.counters["MB/s"] = static_cast<double>(package_size) / 1e6 / (wall / n);
  state.counters["last_byte_to_verdict_ms"] = last_byte_to_verdict / n;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_limit_MiB"] = 48;
}

BENCHMARK(BM_StreamPrehashed256MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
