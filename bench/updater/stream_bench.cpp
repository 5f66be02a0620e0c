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

#include "bench/updater/bench_signer.h"
#include "tray/updater/minisign.h"
#include "tray/updater/updater.h"

namespace {

constexpr std::size_t package_size = 256u << 20;
constexpr std::size_t piece_size = 64u << 10;

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path package;
  std::string pubkey_setting;
  std::string signature;

  Fixture() {
    cinevo::bench::BenchSigner signer;
    char pattern[] = "/tmp/cinevo-stream-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    package = dir / "package";
    pubkey_setting = signer.pubkey_setting();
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
    signature = signer.signature("ED", hash, sizeof hash);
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

using cinevo::bench::peak_rss_mib;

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
