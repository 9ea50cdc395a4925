// The cost of one vault query through the whole operation pattern (trace guard, lock, a registered statement
// reset, bound and stepped, the catch), for a read and for an autocommitted write on a WAL file; packing block
// records into a bundle; and re-pointing the blocks a repacking moved (statement 62) in a vault of 200,000 blocks.
// Run: stow_bench --benchmark_filter='Vault|Bundle'

#include "foundation/MemoryBuffer.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/VaultDb.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

// The vault object with its script runner within reach, to build large fixtures in one statement.
class ScriptableVaultDb : public zel::VaultDb {
 public:
  using BaseDb::Exec;
};

// A fresh vault file in the temporary folder, removed afterwards.
class BenchVault {
 public:
  BenchVault() : mPath(std::filesystem::temp_directory_path() / ("vaultdb-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(mPath);
    std::filesystem::create_directory(mPath);
    mDb.Open((mPath / "vault.db").string());
    mDb.EnableBackupSearchCapability();
  }
  ~BenchVault() {
    mDb.Close();
    std::filesystem::remove_all(mPath);
  }
  ScriptableVaultDb& Get() { return mDb; }

 private:
  std::filesystem::path mPath;
  ScriptableVaultDb mDb;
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

// A repacking moved every fourth of 200,000 blocks (the argument: how many) into a new bundle; the completion
// re-points them. Each moved block is looked up in the remapping by block id: without an index on it the statement
// is quadratic (about 30 s for 20,000 moved blocks).
void BM_VaultUpdateBlocksRemapping(benchmark::State& state) {
  const std::int64_t moved = state.range(0);
  BenchVault vault;
  const std::string blocks = std::to_string(moved * 4);
  vault.Get().Exec(
      "begin;"
      "insert into bundles (bundleid, md5, totalsize, garbagesize, deleteflag) values (1, NULL, 0, 0, 0), "
      "(2, NULL, 0, 0, 0);"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
      blocks +
      ") insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset) "
      "select i, 'sha' || i, 2000000000, 4096, 1, i * 4096 from n;"
      "insert into backupsearch_remapping (blockid, blocklen, oldbundleid, oldbundleoffset, newbundleid, "
      "newbundleoffset) select blockid, size, 1, bundleoffset, 2, bundleoffset from blocks where blockid % 4 = 0;"
      "commit;");
  for (auto _ : state) {
    // Re-pointing to the same place writes the same rows again: every iteration does the whole work.
    vault.Get().UpdateBlocksRemapping();
  }
  state.SetItemsProcessed(state.iterations() * moved);
}
BENCHMARK(BM_VaultUpdateBlocksRemapping)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
