#include "bundles/BlockCodec.h"

#include "crypto/EncryptedData.h"
#include "crypto/KeyFactory.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/PrivateHeap.h"
#include "foundation/SafeInt.h"
#include "os/MetricsTimer.h"

#include <boost/format.hpp>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace zel {
namespace {

constexpr std::uint64_t kCodecScratchReserve = 512;
// Room in front of every libdeflate allocation for its size, so that the release can wipe it: the compressor's
// state holds traces of block plaintext. Keeps the 16-byte alignment of the private heap.
constexpr std::size_t kSizePrefix = 16;

void* CodecHeapAllocate(std::size_t bytes) {
  if (!SafeAdd(bytes, kSizePrefix, bytes)) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(PrivateHeap::Allocate(bytes));
  if (block == nullptr) {
    return nullptr;
  }
  std::memcpy(block, &bytes, sizeof(bytes));
  return block + kSizePrefix;
}

void CodecHeapRelease(void* address) {
  if (address == nullptr) {
    return;
  }
  unsigned char* block = static_cast<unsigned char*>(address) - kSizePrefix;
  std::size_t bytes = 0;
  std::memcpy(&bytes, block, sizeof(bytes));
  explicit_bzero(block, bytes);
  PrivateHeap::Release(block);
}

// libdeflate's allocator is global to the process and may only change while no compressor or decompressor
// exists: it is set once, before the first one is made, and nothing else in the process uses libdeflate.
void UseCodecHeap() {
  static const bool installed = [] {
    libdeflate_set_memory_allocator(CodecHeapAllocate, CodecHeapRelease);
    return true;
  }();
  (void)installed;
}

// The inflate errors keep the numbers zlib's inflate gave for the same faults, so that a refused block reads as
// it always did.
int ZlibCodeOf(libdeflate_result result) {
  switch (result) {
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return Z_BUF_ERROR;
    case LIBDEFLATE_BAD_DATA:
    default:
      return Z_DATA_ERROR;
  }
}

// Unlocked, whatever state the caller left it in.
void Unlocked(MemoryBuffer& buffer) {
  if (buffer.IsLocked()) {
    buffer.Unlock();
  }
}

}  // namespace

// One compressor for every block of the encoder: its state (match finder and hash tables, about 1 MiB at level 7,
// holding traces of block plaintext) is allocated and wiped once per encoder, not per block. libdeflate writes a
// standard zlib stream in one call, two to three times faster than zlib's deflate at the same level.
struct BlockEncoder::Deflater {
  Deflater() {
    UseCodecHeap();
    compressor = libdeflate_alloc_compressor(BLOCK_COMPRESSION_LEVEL);
    if (compressor == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { libdeflate_free_compressor(compressor); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  libdeflate_compressor* compressor = nullptr;
};

BlockEncoder::BlockEncoder()
    : mDeflater(std::make_unique<Deflater>()),
      mCompressionBuffer(kCodecScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mEncryptionBuffer(kCodecScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true) {
  mCompressionBuffer.Lock(0, 0);
}

BlockEncoder::~BlockEncoder() = default;

std::uint64_t BlockEncoder::GetCompressBound() {
  // A null compressor gives the bound over every level.
  return std::max(static_cast<std::uint64_t>(compressBound(static_cast<uLong>(MAX_BLOCK_SIZE))),
                  static_cast<std::uint64_t>(libdeflate_zlib_compress_bound(nullptr, MAX_BLOCK_SIZE)));
}

std::uint64_t BlockEncoder::Compress(const MemoryBuffer& source, std::uint64_t length, MemoryBuffer& out) {
  const std::uint64_t room = std::max(
      GetCompressBound(), static_cast<std::uint64_t>(libdeflate_zlib_compress_bound(nullptr, SafeInt<size_t>(length))));
  const std::size_t compressed = libdeflate_zlib_compress(mDeflater->compressor, source.RawDataConst(length, 0),
                                                          SafeInt<size_t>(length), out.RawData(room, 0), room);
  // The room is the worst case: running out of it is a fault of the library.
  ZEL_ASSERT(compressed != 0);
  return compressed;
}

BlockEncoder::Encoded BlockEncoder::Encode(const MemoryBuffer& block, KeyFactory* keyFactory) {
  const std::uint64_t raw = block.GetLockedSize();
  std::uint64_t compressed = 0;
  {
    MetricsTimer timer("Bundle Compression");
    mCompressionBuffer.Unlock();
    compressed = Compress(block, raw, mCompressionBuffer);
    mCompressionBuffer.Lock(compressed, 0);
  }
  Encoded encoded{0x00, &block};
  if (compressed < raw) {
    ZEL_LOG_TRACE("Compressed block {orig_size=" << raw << ", compressed_size=" << compressed << "}");
    encoded.header |= BlockFlags::Compressed;
    encoded.payload = &mCompressionBuffer;
  }
  if (keyFactory != nullptr) {
    Unlocked(mEncryptionBuffer);
    crypto::Encrypt(*encoded.payload, *keyFactory, mEncryptionBuffer, false);
    encoded.header |= BlockFlags::Encrypted;
    encoded.payload = &mEncryptionBuffer;
  }
  return encoded;
}

std::uint64_t InflateBlock(const unsigned char* source, std::uint64_t length, MemoryBuffer& out) {
  UseCodecHeap();
  // Made per call (a few KiB of tables, no window: the whole output is at hand), so that inflating keeps no state
  // and runs on any thread.
  const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (decompressor == nullptr) {
    throw std::bad_alloc();
  }
  Unlocked(out);
  unsigned char* target = out.RawData(MAX_BLOCK_SIZE, 0);
  // Bytes after the end of the stream are ignored, as zlib's inflate ignores them.
  std::size_t consumed = 0;
  std::size_t inflated = 0;
  const libdeflate_result result = libdeflate_zlib_decompress_ex(decompressor.get(), source, SafeInt<size_t>(length),
                                                                 target, MAX_BLOCK_SIZE, &consumed, &inflated);
  if (result != LIBDEFLATE_SUCCESS) {
    ZEL_THROW(ExCode::Decompression,
              boost::format("Unable to decompress the block. inflate failed (%1%)") % ZlibCodeOf(result));
  }
  out.Lock(inflated, 0);
  return inflated;
}

bool GetBlockKeySalt(const MemoryBuffer& data, std::uint64_t offset, std::uint64_t size, unsigned char* salt) {
  const std::uint64_t available = data.IsLocked() ? data.GetLockedSize() : data.GetCapacity();
  if (size < 2 || offset >= available || size > available - offset) {
    return false;
  }
  const unsigned char flags = data[offset];
  if ((flags & ~BlockFlags::Compressed) != BlockFlags::Encrypted) {
    return false;
  }
  return crypto::ReadItemSalt(data, size - 1, offset + 1, salt);
}

std::uint64_t DecodeBlock(const MemoryBuffer& data, std::uint64_t offset, std::uint64_t size,
                          const CleanString& password, MemoryBuffer& out, MemoryBuffer& scratch) {
  return DecodeBlock(data, offset, size, password, nullptr, out, scratch);
}

std::uint64_t DecodeBlock(const MemoryBuffer& data, std::uint64_t offset, std::uint64_t size,
                          const CleanString& password, const unsigned char* key, MemoryBuffer& out,
                          MemoryBuffer& scratch) {
  const std::uint64_t available = data.IsLocked() ? data.GetLockedSize() : data.GetCapacity();
  if (size == 0 || offset > available || size > available - offset) {
    ZEL_THROW(ExCode::MalformedData,
              boost::format("Block record lies outside its bundle {offset=%1%, size=%2%, bundle_size=%3%}") % offset %
                  size % available);
  }
  const unsigned char flags = data[offset];
  if ((flags & BlockFlags::Reserved) != 0) {
    ZEL_THROW(ExCode::AssertFailed, "Not implemented");
  }
  if ((flags & ~(BlockFlags::Compressed | BlockFlags::Encrypted)) != 0) {
    ZEL_THROW(ExCode::MalformedData, boost::format("Unknown block flags {flags=%1%}") % static_cast<int>(flags));
  }
  const std::uint64_t payloadOffset = offset + 1;
  const std::uint64_t payloadSize = size - 1;
  const bool compressed = (flags & BlockFlags::Compressed) != 0;
  Unlocked(out);

  if ((flags & BlockFlags::Encrypted) != 0) {
    if (password.empty()) {
      ZEL_THROW(ExCode::MissingKey, "Missing decryption key");
    }
    MemoryBuffer& plain = compressed ? scratch : out;
    Unlocked(plain);
    if (key != nullptr) {
      crypto::DecryptWithKey(data, payloadSize, payloadOffset, key, plain, crypto::TrailerPolicy::Optional);
    } else {
      crypto::Decrypt(data, payloadSize, payloadOffset, password, plain, crypto::TrailerPolicy::Optional);
    }
    if (!compressed) {
      return out.GetLockedSize();
    }
    return InflateBlock(scratch.RawDataConst(scratch.GetLockedSize(), 0), scratch.GetLockedSize(), out);
  }
  if (compressed) {
    return InflateBlock(data.RawDataConst(payloadSize, payloadOffset), payloadSize, out);
  }
  if (payloadSize > 0) {
    out.Write(data.RawDataConst(payloadSize, payloadOffset), payloadSize, 0, 0, payloadSize);
  }
  out.Lock(payloadSize, 0);
  return payloadSize;
}

}  // namespace zel
