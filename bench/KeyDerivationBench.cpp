// PBKDF2-HMAC-SHA1 as every item key of the encrypted-data format uses it (16-byte salt, 10000 iterations, 32
// bytes), ours beside OpenSSL's PKCS5_PBKDF2_HMAC over the same inputs; then the key factory's hand-out rate by
// pair count. Run: stow_bench --benchmark_filter='Pbkdf2|KeyFactory'

#include "crypto/KeyDerivation.h"
#include "crypto/KeyFactory.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "tasks/Taskmaster.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr unsigned char kSalt[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                     0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const std::string kPassword = "a volume password of ordinary length";

void BM_Pbkdf2Ours(benchmark::State& state) {
  const zel::CleanString password(kPassword.data(), kPassword.size());
  for (auto _ : state) {
    zel::MemoryBuffer key(512, zel::MemoryBuffer::kDefaultMaxCapacity, true);
    zel::crypto::Kdf(password, kSalt, sizeof(kSalt), key, zel::crypto::KDF_ITEM_KEY_SIZE,
                     zel::crypto::KDF_ITEM_ITERATIONS);
    benchmark::DoNotOptimize(key.RawDataConst(32));
  }
}
BENCHMARK(BM_Pbkdf2Ours)->Unit(benchmark::kMillisecond);

// Keys derived two at a time (two keys of two output blocks: four chains interleaved): time per key.
void BM_Pbkdf2OursBatch(benchmark::State& state) {
  const zel::CleanString password(kPassword.data(), kPassword.size());
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> keys(count * 32);
  std::vector<unsigned char*> outs;
  std::vector<const unsigned char*> salts;
  for (std::size_t i = 0; i < count; ++i) {
    outs.push_back(keys.data() + 32 * i);
    salts.push_back(kSalt);
  }
  for (auto _ : state) {
    zel::crypto::Pbkdf2HmacSha1Batch(password, salts.data(), sizeof(kSalt), count, zel::crypto::KDF_ITEM_ITERATIONS,
                                     outs.data(), 32);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_Pbkdf2OursBatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2OpenSsl(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), kSalt, sizeof(kSalt),
                      static_cast<int>(zel::crypto::KDF_ITEM_ITERATIONS), EVP_sha1(), sizeof(key), key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2OpenSsl)->Unit(benchmark::kMillisecond);

// Time per key when keys are taken back to back (the bundle packer's worst case), by the number of pre-derived
// pairs (0: sized to the machine). With too few pairs most keys are derived inline on the calling thread.
void BM_KeyFactoryGet(benchmark::State& state) {
  zel::Taskmaster pool;
  pool.Run();
  {
    zel::KeyFactory factory(zel::CleanString(kPassword.c_str()), static_cast<std::uint64_t>(state.range(0)), &pool);
    factory.WaitForAllKeyGeneration();
    for (auto _ : state) {
      zel::MemoryBuffer salt(512, zel::MemoryBuffer::kDefaultMaxCapacity, true);
      zel::MemoryBuffer key(512, zel::MemoryBuffer::kDefaultMaxCapacity, true);
      factory.Get(salt, key);
      benchmark::DoNotOptimize(key.RawDataConst(32));
    }
    state.counters["pairs"] = static_cast<double>(factory.GetPairCount());
    factory.WaitForAllKeyGeneration();
  }
  pool.Stop();
}
BENCHMARK(BM_KeyFactoryGet)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
