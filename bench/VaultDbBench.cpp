// The cost of one vault query through the whole operation pattern (trace guard, lock, a registered statement
// reset, bound and stepped, the catch), for a read and for an autocommitted write on a WAL file; and packing block
// records into a bundle. Run: stow_bench --benchmark_filter='Vault|Bundle'

#include "foundation/MemoryBuffer.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/VaultDb.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

// A fresh vault file in the temporary folder, removed afterwards.
class BenchVault {
 public:
  BenchVault() : mPath(std::filesystem::temp_directory_path() / ("vaultdb-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(mPath);
    std::filesystem::create_directory(mPath);
    mDb.Open((mPath / "vault.db").string());
  }
  ~BenchVault() {
    mDb.Close();
    std::filesystem::remove_all(mPath);
  }
  zel::VaultDb& Get() { return mDb; }

 private:
  std::filesystem::path mPath;
  zel::VaultDb mDb;
};

void BM_VaultKeyValueRead(benchmark::State& state) {
  BenchVault vault;
  vault.Get().SetIntKeyValue("lastcleanupindex", 2800);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vault.Get().GetIntKeyValue("lastcleanupindex", 0));
  }
}
BENCHMARK(BM_VaultKeyValueRead)->Unit(benchmark::kMicrosecond);

void BM_VaultKeyValueWrite(benchmark::State& state) {
  BenchVault vault;
  std::int64_t value = 0;
  for (auto _ : state) {
    vault.Get().SetIntKeyValue("lastcleanupindex", ++value);
  }
}
BENCHMARK(BM_VaultKeyValueWrite)->Unit(benchmark::kMicrosecond);

void BM_BundleAddBlock(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string bytes(size, 'x');
  const zel::MemoryBuffer payload(bytes.data(), size, true, zel::MemoryBuffer::kDefaultMaxCapacity, false);
  const unsigned char header = 0x01;
  zel::Bundle bundle(1);
  std::int64_t id = 0;
  for (auto _ : state) {
    if (bundle.GetSize() + size + 1 > zel::Bundle::RESERVED_CAPACITY) {
      bundle.Reset();
      bundle.SetId(1);
    }
    ++id;
    bundle.AddBlock(id, &header, 1, payload, std::to_string(id), -1);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BundleAddBlock)->Arg(4096)->Arg(65536);

}  // namespace
