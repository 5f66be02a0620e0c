// Verifying a 256 MiB package against its minisign signature, as install_update does once
// the download is in memory. Prints throughput (MB/s, 10^6 bytes) and the process's peak
// resident memory against the goal: 500 MB/s, and under 1.1 x package + 32 MiB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "tray/updater/minisign.h"

namespace {

constexpr std::size_t package_size = 256u << 20;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A package with its public key and signature in the updater's setting and manifest forms,
// signed the way the minisign tool signs (pre-hashed "ED", or legacy "Ed").
struct Fixture {
  std::string package;
  std::string pubkey_setting;
  std::string prehashed_signature;
  std::string legacy_signature;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    package.resize(package_size);
    randombytes_buf(package.data(), package.size());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::string key_id(8, '\0');
    randombytes_buf(key_id.data(), key_id.size());
    pubkey_setting = b64("untrusted comment: minisign public key\n" +
                         b64("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) +
                         "\n");

    const auto sign = [&](const unsigned char* msg, std::size_t len) {
      unsigned char sig[crypto_sign_BYTES];
      crypto_sign_detached(sig, nullptr, msg, len, sk);
      return std::string(reinterpret_cast<char*>(sig), sizeof sig);
    };
    const auto file = [&](const std::string& algorithm, const std::string& sig) {
      const std::string comment = "timestamp:1700000000\tfile:package";
      const std::string global_message = sig + comment;
      const std::string global = sign(reinterpret_cast<const unsigned char*>(global_message.data()),
                                      global_message.size());
      return b64("untrusted comment: signature from minisign secret key\n" +
                 b64(algorithm + key_id + sig) + "\ntrusted comment: " + comment + "\n" +
                 b64(global) + "\n");
    };
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    prehashed_signature = file("ED", sign(hash, sizeof hash));
    legacy_signature =
        file("Ed", sign(reinterpret_cast<const unsigned char*>(package.data()), package.size()));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall-clock and CPU-time rates: on a shared machine the CPU figure shows the code's own speed.
void report(benchmark::State& state, double wall_per_item, double cpu_per_item) {
  const double package_mib = static_cast<double>(package_size) / (1 << 20);
  state.counters["MB/s"] = static_cast<double>(package_size) / 1e6 / wall_per_item;
  state.counters["MB/s_cpu"] = static_cast<double>(package_size) / 1e6 / cpu_per_item;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_limit_MiB"] = 1.1 * package_mib + 32;
}

void verify(benchmark::State& state, const std::string& signature) {
  auto& f = fixture();
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    auto st = cinevo::updater::minisign::verify_package(f.pubkey_setting, signature, f.package);
    cpu += thread_cpu_seconds() - cpu_start;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
  const auto n = static_cast<double>(state.iterations());
  report(state, wall / n, cpu / n);
}

void BM_VerifyPrehashed256MiB(benchmark::State& state) {
  verify(state, fixture().prehashed_signature);
}
void BM_VerifyLegacy256MiB(benchmark::State& state) { verify(state, fixture().legacy_signature); }

BENCHMARK(BM_VerifyPrehashed256MiB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_VerifyLegacy256MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
