// Block records over a 16 MiB corpus cut into 64 KiB blocks, in MB/s of plain data: encoding (deflate at level 7,
// kept when shorter, then encryption with keys from the key factory) and decoding (decryption, then inflation).
// Argument kind 0 is text-like data (deflate keeps about a third), 1 random data (stored raw). Encryption pays a
// key derivation per block; the key factory does it ahead on the pool, and Get derives inline when the pool is
// behind, so the encrypted rate shows the pool's derivation rate as much as the cipher's.
// Run: stow_bench --benchmark_filter=Block

#include "bundles/BlockCodec.h"
#include "crypto/KeyFactory.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "tasks/Taskmaster.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kCorpusBytes = 16ull * 1024 * 1024;
constexpr std::size_t kBlockBytes = 64 * 1024;
const zel::CleanString kKey("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Words of a small vocabulary in random order: about the compressibility of source text and documents.
std::string TextCorpus() {
  static const char* const words[] = {"backup ", "bundle ", "vault ",   "block ", "snapshot ", "restore ",
                                      "the ",    "of ",     "and ",     "file ",  "folder ",   "digest ",
                                      "42 ",     "1999 ",   "return; ", "{\n",    "}\n",       "if (x) "};
  std::mt19937_64 random(1);
  std::string text;
  text.reserve(kCorpusBytes);
  while (text.size() < kCorpusBytes) {
    text += words[random() % (sizeof(words) / sizeof(words[0]))];
  }
  text.resize(kCorpusBytes);
  return text;
}

std::string RandomCorpus() {
  std::mt19937_64 random(2);
  std::string bytes(kCorpusBytes, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

const std::vector<zel::MemoryBuffer>& Blocks(int kind) {
  static const auto cut = [](const std::string& corpus) {
    std::vector<zel::MemoryBuffer> blocks;
    for (std::size_t at = 0; at < corpus.size(); at += kBlockBytes) {
      blocks.emplace_back(corpus.data() + at, kBlockBytes, true, zel::MemoryBuffer::kDefaultMaxCapacity, true);
    }
    return blocks;
  };
  static const std::vector<zel::MemoryBuffer> text = cut(TextCorpus());
  static const std::vector<zel::MemoryBuffer> random = cut(RandomCorpus());
  return kind == 0 ? text : random;
}

zel::Taskmaster& Pool() {
  static zel::Taskmaster* pool = [] {
    auto* taskmaster = new zel::Taskmaster();
    taskmaster->Run();
    return taskmaster;
  }();
  return *pool;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCorpusBytes));
}

void BM_BlockEncode(benchmark::State& state) {
  const std::vector<zel::MemoryBuffer>& blocks = Blocks(static_cast<int>(state.range(0)));
  const bool encrypt = state.range(1) != 0;
  zel::KeyFactory factory(kKey, 0, &Pool());
  zel::BlockEncoder encoder;
  std::uint64_t stored = 0;
  for (auto _ : state) {
    for (const zel::MemoryBuffer& block : blocks) {
      const zel::BlockEncoder::Encoded encoded = encoder.Encode(block, encrypt ? &factory : nullptr);
      stored += 1 + encoded.payload->GetLockedSize();
    }
  }
  state.counters["stored/plain"] =
      static_cast<double>(stored) / (static_cast<double>(state.iterations()) * static_cast<double>(kCorpusBytes));
  SetBytes(state);
}
BENCHMARK(BM_BlockEncode)->ArgNames({"kind", "encrypt"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_BlockDecode(benchmark::State& state) {
  const std::vector<zel::MemoryBuffer>& blocks = Blocks(static_cast<int>(state.range(0)));
  const bool encrypt = state.range(1) != 0;
  // One "bundle" holding every record, and where each lies.
  zel::KeyFactory factory(kKey, 0, &Pool());
  zel::BlockEncoder encoder;
  zel::MemoryBuffer bundle(kCorpusBytes + kCorpusBytes / 8, zel::MemoryBuffer::kDefaultMaxCapacity, true);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
  std::uint64_t size = 0;
  for (const zel::MemoryBuffer& block : blocks) {
    const zel::BlockEncoder::Encoded encoded = encoder.Encode(block, encrypt ? &factory : nullptr);
    const std::uint64_t n = encoded.payload->GetLockedSize();
    bundle.Write(&encoded.header, 1, 0, size, 1);
    bundle.Write(*encoded.payload, 0, size + 1, n);
    records.emplace_back(size, n + 1);
    size += n + 1;
  }
  bundle.Lock(size, 0);
  zel::MemoryBuffer out(zel::MemoryBuffer::kInlineCapacity, zel::MemoryBuffer::kDefaultMaxCapacity, true);
  zel::MemoryBuffer scratch(zel::MemoryBuffer::kInlineCapacity, zel::MemoryBuffer::kDefaultMaxCapacity, true);
  for (auto _ : state) {
    for (const auto& [offset, length] : records) {
      benchmark::DoNotOptimize(zel::DecodeBlock(bundle, offset, length, kKey, out, scratch));
    }
  }
  SetBytes(state);
}
BENCHMARK(BM_BlockDecode)->ArgNames({"kind", "encrypt"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
