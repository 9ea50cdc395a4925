// The local file system's read path as the backup uses it: a file opened for backup, read in 32 KiB pieces into
// a sink (4 KiB per system read underneath). Run: stow_bench --benchmark_filter=LocalFs

#include "foundation/NullStream.h"
#include "fs/WindowsFs.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

constexpr std::uint64_t kFileSize = 64ull * 1024 * 1024;
constexpr std::uint64_t kPiece = 32768;

void BM_LocalFsReadForBackup(benchmark::State& state) {
  std::string folder = "/tmp/stow_bench.XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string file = folder + "/data";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1024 * 1024, 'x');
    for (std::uint64_t written = 0; written < kFileSize; written += chunk.size()) {
      out << chunk;
    }
  }
  zel::WindowsFs fs{zel::Path(folder)};
  zel::NullStream sink;
  for (auto _ : state) {
    const zel::AbstractFileRefPtr ref = fs.Open(zel::Path(file), zel::AccessMode::ReadForBackup);
    std::uint64_t total = 0;
    for (std::uint64_t got = 1; got != 0;) {
      got = fs.Read(ref, sink, kPiece, zel::AbstractFs::kCurrentPosition);
      total += got;
    }
    fs.Close(ref);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  std::remove(file.c_str());
  ::rmdir(folder.c_str());
}
BENCHMARK(BM_LocalFsReadForBackup)->Unit(benchmark::kMillisecond);

}  // namespace
