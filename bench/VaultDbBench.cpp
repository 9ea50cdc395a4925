// The cost of one vault query through the whole operation pattern (trace guard, lock, a registered statement
// reset, bound and stepped, the catch), for a read and for an autocommitted write on a WAL file; packing block
// records into a bundle; re-pointing the blocks a repacking moved (statement 62) in a vault of 200,000 blocks;
// browsing a folder with many subfolders, as the browse command does (the folder, then each subfolder), with and
// without the index of the browse cache. Run: stow_bench --benchmark_filter='Vault|Bundle'

#include "foundation/MemoryBuffer.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultFile.h"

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
// A vault whose snapshot holds one file in each of state.range(1) folders below /data. Browsing /data lists every
// folder; the browse command then lists each of them, and each listing asks the browse cache for the folder's
// children. state.range(0) keeps (1) or drops (0) the cache's index on the parent id.
class BrowseVault : public zel::VaultDb {
 public:
  using BaseDb::Exec;
};

void BM_VaultBrowseFolderAndSubfolders(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vaultdb-bench-browse-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  {
    BrowseVault db;
    db.Open((folder / "vault.db").string());
    db.EnableBackupSearchCapability();
    const std::string config = db.GetBackupConfigurationIdFromExternalId("c", 0, true);
    const int snapshot = db.StartNewSnapshot(config, 2000000000);
    for (std::int64_t i = 0; i < state.range(1); ++i) {
      zel::VaultFile file;
      file.mFileId = db.GetNextFileId();
      file.mDirectoryId = db.GetDirectoryId(zel::Path("/data/f" + std::to_string(i)), true);
      file.mName = "x";
      file.mAddedInSnapshotId = snapshot;
      file.mBackupConfigurationId = config;
      db.CommitFile(file);
    }
    if (state.range(0) == 0) {
      db.Exec("drop index _snapshotdirs_parentdirectoryid;");
    }
    zel::VaultFileStatMap top;
    db.GetSnapshotDirectoryContents(zel::Path("/data"), snapshot, config, top);  // gathers the cache once
    for (auto _ : state) {
      db.GetSnapshotDirectoryContents(zel::Path("/data"), snapshot, config, top);
      for (const auto& entry : top) {
        zel::VaultFileStatMap entries;
        db.GetSnapshotDirectoryContents(zel::Path("/data/" + entry.first), snapshot, config, entries);
        benchmark::DoNotOptimize(entries.size());
      }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (top.size() + 1)));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_VaultBrowseFolderAndSubfolders)->Args({1, 2000})->Args({0, 2000})->Unit(benchmark::kMillisecond);

}  // namespace
