// The backup engine end to end: a folder of 32 MiB in 8 files of incompressible data backed up into local storage
// (search, read, SHA-512, chunking, SHA-1, lookups, deflate attempt, bundles, uploads, commits, the vault database's
// archive), once into an empty vault and once more with nothing changed (search and comparison only).
// Run: stow_bench --benchmark_filter=BackupEngine

#include "archive/VaultDbManager.h"
#include "backup/BackupEngineReport.h"
#include "backup/VaultBackupEngine.h"
#include "config/Configuration.h"
#include "fs/WindowsFs.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace {

namespace stdfs = std::filesystem;

// Both constants size the tree in WriteTree and the byte count reported at the end: 8 files of 4
// MiB make 32 MiB per iteration.
constexpr int kFiles = 8;
constexpr std::uint64_t kFileSize = 4ull * 1024 * 1024;
constexpr const char* kVaultId = "0f8c2a4e-1b7d-4c3e-9a5f-6d2e8b1c7a90";
constexpr const char* kVolumeUri = "swift://storage.example/v1/account/volume1";

// The source tree lies under the working directory: the temporary folder is a protected path a backup skips.
struct BenchFolders {
  BenchFolders() {
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards. On failure root stays empty, which the benchmark checks before it uses the
    // folder.
    std::string pattern = (stdfs::current_path() / "backup-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      root = pattern;
    }
  }
  ~BenchFolders() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; with an
    // empty root nothing is removed.
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
  stdfs::path root;
};

void WriteTree(const stdfs::path& tree) {
  // A xorshift generator, whose state must not start at zero or it would stay there. The fixed
  // seed gives the same bytes on every run, and the state carries over from file to file, so the
  // files differ from one another.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::string content(kFileSize, '\0');
  for (int file = 0; file < kFiles; ++file) {
    for (char& byte : content) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state >> 24);
    }
    std::ofstream(tree / ("file" + std::to_string(file) + ".bin"), std::ios::binary) << content;
  }
}

void BM_BackupEngine(benchmark::State& state) {
  const bool unchanged = state.range(0) != 0;
  // Declared before the pool and the engine's parts, so the folders are removed only after those
  // objects are destroyed.
  BenchFolders folders;
  if (folders.root.empty()) {
    state.SkipWithError("no folder under the working directory");
    return;
  }
  const stdfs::path tree = folders.root / "tree";
  stdfs::create_directories(tree);
  stdfs::create_directories(folders.root / "storage");
  WriteTree(tree);

  zel::Taskmaster taskmaster;
  taskmaster.SetNumThreads(6);
  taskmaster.Run();
  zel::Dispatcher dispatcher(&taskmaster);
  zel::Configuration::Seams configurationSeams;
  configurationSeams.dispatcher = [&dispatcher] { return &dispatcher; };
  zel::Configuration configuration(configurationSeams);
  // The volume entry carries the same URI and vault id that settings receives below; the two must
  // agree.
  configuration.LoadConfiguration(std::string(R"({"Volumes": [{"Uri": ")") + kVolumeUri +
                                  R"(", "EncryptionEnabled": false, "NetworkDrives": "", "BackupVaultId": ")" +
                                  kVaultId + R"("}]})");

  zel::VaultBackupEngine::Settings settings;
  settings.mBackupId = "bench";
  settings.mExternalConfigurationId = "1";
  settings.mVaultId = kVaultId;
  settings.mCacheDirectory = zel::Path((folders.root / "cache").string());
  settings.mInclusions = boost::make_shared<zel::FsFilterList>();
  settings.mInclusions->emplace_back(tree.string(), zel::FsFilter::Folder);
  settings.mExclusions = boost::make_shared<zel::FsFilterList>();
  settings.mDaysToKeepOldFileVersions = 30;
  settings.mVolumeUri = kVolumeUri;
  zel::VaultBackupEngine::Seams seams;
  seams.taskmaster = &taskmaster;
  seams.dispatcher = &dispatcher;
  seams.configuration = &configuration;
  seams.verifyFreeSpace = [] {};
  seams.cpuGovernor = [] {};
  seams.progress.publish = [](const std::string&, const nlohmann::json&) {};
  const auto source = boost::make_shared<zel::WindowsFs>(zel::Path(tree.string()));
  const auto storage = boost::make_shared<zel::WindowsFs>(zel::Path((folders.root / "storage").string()));

  int run = 0;
  const auto backup = [&] {
    // The folder name follows run, which changes once per iteration: both calls of an unchanged
    // iteration share one folder, such as vault3, and the next iteration starts with vault4. The
    // manager and engine are built anew on each call, so none of their in-memory state passes from
    // the first call to the second.
    settings.mVaultCacheDirectory = zel::Path((folders.root / ("vault" + std::to_string(run))).string());
    zel::VaultDbManager manager(settings.mVaultCacheDirectory, kVaultId, storage, false, "", "");
    zel::BackupEngineReport report;
    zel::VaultBackupEngine engine(source, storage, manager, settings, report, seams);
    engine.ConductBackup();
  };
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    // Clears what earlier iterations stored; a missing folder, as on the first iteration, is not
    // an error.
    stdfs::remove_all(folders.root / "storage" / "BACKUPS");
    // The filling backup runs while the clock is stopped, so only the repeat is measured.
    if (unchanged) {
      backup();
    }
    state.ResumeTiming();
    backup();
  }
  taskmaster.Stop();
  // Both variants are credited with the full source size, so the unchanged rate means tree size
  // covered per second, not bytes read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
}
// Real time is used because pool threads share the work, and the benchmark thread's CPU time would
// leave theirs out.
BENCHMARK(BM_BackupEngine)->Arg(0)->Arg(1)->ArgName("unchanged")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
