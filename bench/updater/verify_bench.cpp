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

#include "bench/updater/bench_signer.h"
#include "tray/updater/minisign.h"

namespace {

constexpr std::size_t package_size = 256u << 20;

// A package with its public key and signature in the updater's setting and manifest forms,
// signed the way the minisign tool signs (pre-hashed "ED", or legacy "Ed").
struct Fixture {
  std::string package;
  std::string pubkey_setting;
  std::string prehashed_signature;
  std::string legacy_signature;

  Fixture() {
    cinevo::bench::BenchSigner signer;
    package.resize(package_size);
    randombytes_buf(package.data(), package.size());
    pubkey_setting = signer.pubkey_setting();
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    prehashed_signature = signer.signature("ED", hash, sizeof hash);
    legacy_signature = signer.signature(
        "Ed", reinterpret_cast<const unsigned char*>(package.data()), package.size());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using cinevo::bench::peak_rss_mib;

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
