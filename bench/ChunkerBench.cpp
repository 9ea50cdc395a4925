// The block cutter's stages over 64 MiB of random data, in MB/s: the Rabin window alone (byte by byte and in
// runs), the window with both remainders taken by division on every byte (what the cutter avoids), the whole
// chunker with the ordinary and the compressed-file bounds fed in the engine's 32 KiB pieces, and for
// comparison SHA-1 (every block) and SHA-512 (every file) over the same bytes.
// Run: stow_bench --benchmark_filter=Chunk

#include "backup/RabinChunker.h"
#include "backup/RabinWindow.h"
#include "backup/VaultConstants.h"
#include "crypto/Digest.h"
#include "foundation/MemoryBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kDataBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kPieceBytes = 32768;

const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(kDataBytes);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t word = random();
      for (std::size_t k = 0; k < 8; ++k) {
        bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
      }
    }
    return bytes;
  }();
  return data;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kDataBytes));
}

void BM_ChunkRabinWindowSlide(benchmark::State& state) {
  const std::vector<unsigned char>& data = Data();
  zel::RabinWindow window(zel::kBlockCutterPolynomial);
  for (auto _ : state) {
    std::uint64_t mix = 0;
    for (const unsigned char b : data) {
      mix ^= window.Slide(b);
    }
    benchmark::DoNotOptimize(mix);
  }
  SetBytes(state);
}
BENCHMARK(BM_ChunkRabinWindowSlide)->Unit(benchmark::kMillisecond);

void BM_ChunkRabinWindowSlideRange(benchmark::State& state) {
  const std::vector<unsigned char>& data = Data();
  zel::RabinWindow window(zel::kBlockCutterPolynomial);
  for (auto _ : state) {
    std::uint64_t mix = 0;
    window.SlideRange(data.data(), data.size(), [&mix](std::uint64_t f, std::size_t) {
      mix ^= f;
      return false;
    });
    benchmark::DoNotOptimize(mix);
  }
  SetBytes(state);
}
BENCHMARK(BM_ChunkRabinWindowSlideRange)->Unit(benchmark::kMillisecond);

// Both remainders by division after every byte: the cost the cutter's D / 2 multiply test replaces.
void BM_ChunkRabinWindowWithDivisions(benchmark::State& state) {
  const std::vector<unsigned char>& data = Data();
  zel::RabinWindow window(zel::kBlockCutterPolynomial);
  std::uint64_t divisor = zel::VaultConstantsV1::kOrdinaryDivisor;
  benchmark::DoNotOptimize(divisor);  // a run-time divisor, as the cutter's is
  const std::uint64_t half = divisor / 2;
  for (auto _ : state) {
    std::uint64_t hits = 0;
    window.SlideRange(data.data(), data.size(), [&](std::uint64_t f, std::size_t) {
      hits += (f % divisor == 4) + (f % half == 4);
      return false;
    });
    benchmark::DoNotOptimize(hits);
  }
  SetBytes(state);
}
BENCHMARK(BM_ChunkRabinWindowWithDivisions)->Unit(benchmark::kMillisecond);

// The chunker as the engine drives it; argument 0 the ordinary bounds, 1 those of compressed files.
void BM_ChunkRabinChunker(benchmark::State& state) {
  const std::vector<unsigned char>& data = Data();
  const zel::VaultConstantsV2 constants;
  std::int32_t minBlockSize = 0;
  std::int32_t divisor = 0;
  std::int32_t maxBlockSize = 0;
  constants.GetBoundaryParameters(state.range(0) == 0 ? "txt" : "jpg", minBlockSize, divisor, maxBlockSize);
  zel::RabinChunker chunker;
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    chunker.SetParameters(minBlockSize, divisor, maxBlockSize);
    chunker.Reset();
    for (std::size_t offset = 0; offset < data.size(); offset += kPieceBytes) {
      const unsigned char* piece = data.data() + offset;
      std::uint64_t length = kPieceBytes;
      while (length > 0) {
        if (chunker.AddData(piece, length)) {
          benchmark::DoNotOptimize(chunker.GetBlock().GetLockedSize());
          ++blocks;
        }
      }
    }
    do {
      benchmark::DoNotOptimize(chunker.GetBlock().GetLockedSize());
      ++blocks;
    } while (chunker.IsTailPending());
  }
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
  SetBytes(state);
}
BENCHMARK(BM_ChunkRabinChunker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// nid 64 SHA-1, 674 SHA-512.
void BM_ChunkDigest(benchmark::State& state) {
  const std::vector<unsigned char>& data = Data();
  zel::Digest digest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    digest.Update(data.data(), data.size());
    digest.Finalize();
    benchmark::DoNotOptimize(digest.ToBinary().RawDataConst(1));
  }
  SetBytes(state);
}
BENCHMARK(BM_ChunkDigest)->ArgName("nid")->Arg(64)->Arg(674)->Unit(benchmark::kMillisecond);

}  // namespace
