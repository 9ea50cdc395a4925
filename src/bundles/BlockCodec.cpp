#include "bundles/BlockCodec.h"

#include "crypto/EncryptedData.h"
#include "crypto/KeyFactory.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/PrivateHeap.h"
#include "foundation/SafeInt.h"
#include "os/MetricsTimer.h"

#include <boost/format.hpp>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zel {
namespace {

constexpr std::uint64_t kCodecScratchReserve = 512;
// Room in front of every zlib allocation for its size, so that the release can wipe it: zlib's state and window
// hold block plaintext. Keeps the 16-byte alignment of the private heap.
constexpr std::size_t kSizePrefix = 16;

voidpf HeapAlloc(voidpf, uInt items, uInt size) {
  std::size_t bytes = 0;
  if (!SafeMultiply(static_cast<std::size_t>(items), static_cast<std::size_t>(size), bytes) ||
      !SafeAdd(bytes, kSizePrefix, bytes)) {
    return Z_NULL;
  }
  auto* block = static_cast<unsigned char*>(PrivateHeap::Allocate(bytes));
  if (block == nullptr) {
    return Z_NULL;
  }
  std::memcpy(block, &bytes, sizeof(bytes));
  return block + kSizePrefix;
}

void HeapFree(voidpf, voidpf address) {
  if (address == Z_NULL) {
    return;
  }
  unsigned char* block = static_cast<unsigned char*>(address) - kSizePrefix;
  std::size_t bytes = 0;
  std::memcpy(&bytes, block, sizeof(bytes));
  explicit_bzero(block, bytes);
  PrivateHeap::Release(block);
}

void UseHeap(z_stream& stream) {
  stream.zalloc = HeapAlloc;
  stream.zfree = HeapFree;
  stream.opaque = Z_NULL;
}

// Unlocked, whatever state the caller left it in.
void Unlocked(MemoryBuffer& buffer) {
  if (buffer.IsLocked()) {
    buffer.Unlock();
  }
}

}  // namespace

// One deflate state for every block of the encoder: deflateReset gives the same output as a fresh
// deflateInit, and the state (about 270 KiB at level 7) is allocated and wiped once per encoder, not per block.
struct BlockEncoder::Deflater {
  Deflater() {
    UseHeap(stream);
    const int zlib_result = deflateInit(&stream, BLOCK_COMPRESSION_LEVEL);
    ZEL_ASSERT(zlib_result == Z_OK);
  }
  ~Deflater() { deflateEnd(&stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  z_stream stream{};
};

BlockEncoder::BlockEncoder()
    : mDeflater(std::make_unique<Deflater>()),
      mCompressionBuffer(kCodecScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true),
      mEncryptionBuffer(kCodecScratchReserve, MemoryBuffer::kDefaultMaxCapacity, true) {
  mCompressionBuffer.Lock(0, 0);
}

BlockEncoder::~BlockEncoder() = default;

std::uint64_t BlockEncoder::GetCompressBound() {
  return deflateBound(nullptr, static_cast<uLong>(MAX_BLOCK_SIZE));
}

std::uint64_t BlockEncoder::Compress(const MemoryBuffer& source, std::uint64_t length, MemoryBuffer& out) {
  z_stream& stream = mDeflater->stream;
  int zlib_result = deflateReset(&stream);
  ZEL_ASSERT(zlib_result == Z_OK);
  const std::uint64_t room =
      std::max(GetCompressBound(), static_cast<std::uint64_t>(compressBound(SafeInt<uLong>(length))));
  stream.next_in = const_cast<Bytef*>(source.RawDataConst(length, 0));
  stream.avail_in = SafeInt<uInt>(length);
  stream.next_out = out.RawData(room, 0);
  stream.avail_out = SafeInt<uInt>(room);
  zlib_result = deflate(&stream, Z_FINISH);
  ZEL_ASSERT(zlib_result == Z_STREAM_END);
  return stream.total_out;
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
  z_stream stream{};
  UseHeap(stream);
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = SafeInt<uInt>(length);
  Unlocked(out);
  stream.next_out = out.RawData(MAX_BLOCK_SIZE, 0);
  stream.avail_out = SafeInt<uInt>(MAX_BLOCK_SIZE);
  const int init_result = inflateInit(&stream);
  if (init_result != Z_OK) {
    ZEL_THROW(ExCode::Decompression,
              boost::format("Unable to decompress the block. inflateInit failed (%1%)") % init_result);
  }
  const int result = inflate(&stream, Z_FINISH);
  if (result != Z_STREAM_END) {
    inflateEnd(&stream);
    ZEL_THROW(ExCode::Decompression, boost::format("Unable to decompress the block. inflate failed (%1%)") % result);
  }
  const std::uint64_t inflated = stream.total_out;
  const int inflate_end_result = inflateEnd(&stream);
  ZEL_ASSERT(inflate_end_result == Z_OK);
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
