#include "foundation/MemoryBuffer.h"

#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/Hexadecimal.h"
#include "foundation/Log.h"
#include "foundation/PrivateHeap.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>

namespace zel {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "buffer sizes are handed to the heap unchanged");

namespace {

// The largest capacity of any heap-backed buffer destroyed so far; it only feeds a DEBUG line.
std::atomic<std::uint64_t> gPeakCapacity{0};

// A fill the compiler may not drop as a dead store (the destructor's wipe is the last write to the object, and
// GCC removes such stores).
void SecureFill(void* target, unsigned char value, std::size_t count) noexcept {
  if (count == 0) {
    return;
  }
  std::memset(target, value, count);
  asm volatile("" : : "r"(target) : "memory");
}

// offset + count, or the largest value when the sum does not fit: no buffer can have that capacity, so a range
// whose end overflows fails every capacity check instead of wrapping round to a small end.
std::uint64_t EndOfRange(std::uint64_t offset, std::uint64_t count) {
  std::uint64_t end = 0;
  return SafeAdd(offset, count, end) ? end : std::numeric_limits<std::uint64_t>::max();
}

// Equality whose running time does not depend on where the ranges first differ: authentication codes are
// compared with it, and an early exit would tell an attacker how many leading bytes of a forgery were right.
bool ConstantTimeEqual(const unsigned char* a, const unsigned char* b, std::uint64_t count) noexcept {
  constexpr std::uint64_t kChunk = 256;
  unsigned char difference = 0;
  for (std::uint64_t start = 0; start < count; start += kChunk) {
    const std::uint64_t end = std::min(count, start + kChunk);
    for (std::uint64_t i = start; i < end; ++i) {
      difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    // Hides the accumulated value from the optimiser, so that it cannot stop once every bit is set.
    asm volatile("" : "+r"(difference));
  }
  return difference == 0;
}

void RaisePeak(std::uint64_t capacity) noexcept {
  std::uint64_t peak = gPeakCapacity.load(std::memory_order_relaxed);
  while (capacity > peak) {
    if (gPeakCapacity.compare_exchange_weak(peak, capacity, std::memory_order_relaxed)) {
      try {
        ZEL_LOG_DEBUG("New buffer peak size: " << capacity / 1024 << " KB");
      } catch (...) {
        // Runs in a destructor; a log line that cannot be written is not worth terminating for.
      }
      return;
    }
  }
}

}  // namespace

MemoryBuffer::MemoryBuffer(std::uint64_t reservedCapacity, std::uint64_t maxBufferCapacity, bool clean)
    : mMaxBufferCapacity(maxBufferCapacity),
      mNumLockedBytes(0),
      mLocked(false),
      mClean(clean),
      mBufferCapacity(kInlineCapacity),
      mWrittenEnd(0),
      mBuffer(mInlineBuffer) {
  Wipe(kInlineCapacity, 0);
  ZEL_ASSERT_LE(reservedCapacity, maxBufferCapacity);
  if (reservedCapacity > kInlineCapacity) {
    mBuffer = static_cast<unsigned char*>(clean ? PrivateHeap::AllocateZeroed(reservedCapacity, 1)
                                                : PrivateHeap::Allocate(reservedCapacity));
    if (mBuffer == nullptr) {
      ZEL_LOG_ERROR("allocating " << reservedCapacity);
    }
    ZEL_ASSERT(NULL != mBuffer);
    mBufferCapacity = reservedCapacity;
  }
  if (mMaxBufferCapacity < mBufferCapacity) {
    mMaxBufferCapacity = mBufferCapacity;
  }
}

MemoryBuffer::MemoryBuffer(const void* data, std::uint64_t nBytes, bool lock, std::uint64_t maxBufferCapacity,
                           bool clean)
    : mMaxBufferCapacity(maxBufferCapacity),
      mNumLockedBytes(0),
      mLocked(false),
      mClean(clean),
      mBufferCapacity(kInlineCapacity),
      mWrittenEnd(0),
      mBuffer(mInlineBuffer) {
  Wipe(kInlineCapacity, 0);
  Write(data, nBytes, 0, 0, nBytes);
  if (lock) {
    Lock(nBytes, 0);
  }
  if (mMaxBufferCapacity < mBufferCapacity) {
    mMaxBufferCapacity = mBufferCapacity;
  }
}

MemoryBuffer::MemoryBuffer(const std::string& text, bool lock, bool clean)
    : MemoryBuffer(text.data(), text.size(), lock, kDefaultMaxCapacity, clean) {}

MemoryBuffer::MemoryBuffer(const MemoryBuffer& other)
    : mMaxBufferCapacity(other.mMaxBufferCapacity),
      mNumLockedBytes(0),
      mLocked(false),
      mClean(other.mClean),
      mBufferCapacity(kInlineCapacity),
      mWrittenEnd(0),
      mBuffer(mInlineBuffer) {
  Wipe(kInlineCapacity, 0);
  *this = other;
}

MemoryBuffer& MemoryBuffer::operator=(const MemoryBuffer& other) {
  if (this == &other) {
    return *this;
  }
  if (mLocked) {
    Unlock();
  }
  mMaxBufferCapacity = other.mMaxBufferCapacity;
  if (other.mLocked) {
    Write(other, 0, 0, other.mNumLockedBytes);
    Lock(other.mNumLockedBytes, 0);
  } else {
    Write(other, 0, 0, other.mBufferCapacity);
  }
  mClean = other.mClean;
  return *this;
}

MemoryBuffer::~MemoryBuffer() {
  WipeAll();
  if (!IsInline()) {
    PrivateHeap::Release(mBuffer);
    RaisePeak(mBufferCapacity);
  }
}

std::uint64_t MemoryBuffer::GetLockedSize() const {
  if (!mLocked) {
    static const char* const kMessage = "Memory buffer must be locked to determine which bytes are valid.";
    // Breaks into an attached debugger like a failed check, but without the log line.
    detail::ReportFailedCheck(LoggerPtr(), kMessage, __FILE__, __PRETTY_FUNCTION__, __LINE__);
    ZEL_THROW(ExCode::AssertFailed, kMessage);
  }
  return mNumLockedBytes;
}

void MemoryBuffer::Lock(std::uint64_t nBytes, std::uint64_t offset) {
  if (mLocked) {
    ZEL_LOG_TRACE("Re-locking buffer");
  }
  VerifyCapacity(nBytes, offset);
  mNumLockedBytes = offset + nBytes;
  mLocked = true;
  // The locked bytes are the buffer's contents, however they got there.
  MarkWritten(mNumLockedBytes);
}

void MemoryBuffer::Unlock() {
  mNumLockedBytes = 0;
  mLocked = false;
}

void MemoryBuffer::VerifyWriteable() const {
  ZEL_ASSERT(!mLocked);
}

void MemoryBuffer::VerifyCapacity(std::uint64_t nBytes, std::uint64_t offset) const {
  std::uint64_t bytes_needed = 0;
  ZEL_ASSERT(SafeAdd(nBytes, offset, bytes_needed) && bytes_needed <= mBufferCapacity);
}

void MemoryBuffer::Reserve(std::uint64_t nBytes, std::uint64_t offset) {
  ZEL_ASSERT(!mLocked);
  const SafeInt<std::uint64_t> bytes_needed = SafeInt<std::uint64_t>(nBytes) + offset;
  if (bytes_needed <= mBufferCapacity) {
    return;
  }
  ZEL_ASSERT(bytes_needed <= mMaxBufferCapacity);
  ZEL_ASSERT(0 != mBufferCapacity);

  const std::uint64_t previous_capacity = mBufferCapacity;
  std::uint64_t new_buffer_capacity = previous_capacity;
  while (new_buffer_capacity < bytes_needed) {
    // Doubling past the maximum (or past 64 bits) stops exactly at the maximum.
    if (new_buffer_capacity > mMaxBufferCapacity / 2) {
      new_buffer_capacity = mMaxBufferCapacity;
      break;
    }
    new_buffer_capacity *= 2;
  }

  const bool wasInline = IsInline();
  unsigned char* new_buffer = nullptr;
  if (wasInline) {
    new_buffer = static_cast<unsigned char*>(mClean ? PrivateHeap::AllocateZeroed(new_buffer_capacity, 1)
                                                    : PrivateHeap::Allocate(new_buffer_capacity));
  } else if (mClean) {
    // Not the heap's resize: it may move the bytes and release the old block unwiped, leaving a copy of the
    // contents behind in free memory. A clean buffer moves its bytes itself and wipes the block it gives up.
    new_buffer = static_cast<unsigned char*>(PrivateHeap::Allocate(new_buffer_capacity));
  } else {
    new_buffer = static_cast<unsigned char*>(PrivateHeap::Resize(mBuffer, new_buffer_capacity));
  }
  if (new_buffer == nullptr) {
    ZEL_LOG_ERROR("CRITICAL! memory allocation failure! bytes: " << nBytes << " offset: " << offset);
  }
  ZEL_ASSERT_NOT_NULL(new_buffer);

  // The storage given up is wiped up to the high-water mark, which lies within it: beyond the mark it holds only
  // its fills.
  if (wasInline) {
    std::memcpy(new_buffer, mInlineBuffer, kInlineCapacity);
    if (mClean) {
      SecureFill(mInlineBuffer, kWipeByte, mWrittenEnd);
    }
  } else if (mClean) {
    std::memcpy(new_buffer, mBuffer, previous_capacity);
    SecureFill(mBuffer, kWipeByte, mWrittenEnd);
    PrivateHeap::Release(mBuffer);
  }
  mBuffer = new_buffer;
  mBufferCapacity = new_buffer_capacity;
  if (!wasInline) {
    Wipe(new_buffer_capacity - previous_capacity, previous_capacity);
  }
}

unsigned char* MemoryBuffer::RawData(std::uint64_t nBytes, std::uint64_t offset) {
  VerifyWriteable();
  Reserve(nBytes, offset);
  MarkWritten(offset + nBytes);
  return mBuffer + offset;
}

unsigned char& MemoryBuffer::operator[](std::uint64_t index) {
  if (index >= mBufferCapacity) {
    Reserve(1, index);
  }
  MarkWritten(index + 1);
  return mBuffer[index];
}

void MemoryBuffer::Write(const void* source, std::uint64_t sourceLength, std::uint64_t sourceOffset,
                         std::uint64_t destOffset, std::uint64_t nBytes) {
  VerifyWriteable();
  const std::uint64_t count = sourceOffset < sourceLength ? std::min(nBytes, sourceLength - sourceOffset) : 0;

  // The source may be this buffer's own storage, which Reserve can move: find it again afterwards.
  const auto sourceAddress = reinterpret_cast<std::uintptr_t>(source);
  const auto storageAddress = reinterpret_cast<std::uintptr_t>(mBuffer);
  const bool sourceIsOwnStorage =
      count > 0 && sourceAddress >= storageAddress && sourceAddress - storageAddress < mBufferCapacity;
  const std::uint64_t sourceInStorage = sourceAddress - storageAddress;

  Reserve(count, destOffset);
  if (count == 0) {
    return;
  }
  const unsigned char* from =
      sourceIsOwnStorage ? mBuffer + sourceInStorage : static_cast<const unsigned char*>(source);
  std::memmove(mBuffer + destOffset, from + sourceOffset, count);
  MarkWritten(destOffset + count);
}

void MemoryBuffer::Write(const MemoryBuffer& source, std::uint64_t sourceOffset, std::uint64_t destOffset,
                         std::uint64_t nBytes) {
  ZEL_ASSERT(sourceOffset < source.mBufferCapacity);
  Write(source.mBuffer, source.mBufferCapacity, sourceOffset, destOffset, nBytes);
}

void MemoryBuffer::Write(const std::string& text) {
  Write(text.data(), text.size(), 0, 0, text.size());
}

void MemoryBuffer::Write(const std::string& text, std::uint64_t destOffset, std::uint64_t nBytes) {
  Write(text.data(), text.size(), 0, destOffset, nBytes);
}

void MemoryBuffer::MoveToFront(std::uint64_t nBytes, std::uint64_t offset) {
  VerifyCapacity(nBytes, offset);
  // The high-water mark stays: a byte that lands at or beyond it comes from further beyond it, a fill.
  if (nBytes > 0) {
    std::memmove(mBuffer, mBuffer + offset, nBytes);
  }
}

void MemoryBuffer::Wipe(std::uint64_t nBytes, std::uint64_t offset) {
  if (!mClean) {
    return;
  }
  VerifyCapacity(nBytes, offset);
  SecureFill(mBuffer + offset, kWipeByte, nBytes);
}

void MemoryBuffer::WipeAll() {
  if (mClean) {
    SecureFill(mBuffer, kWipeByte, mWrittenEnd);
    mWrittenEnd = 0;
  }
}

void MemoryBuffer::Read(void* dest, std::uint64_t destBufferCapacity, std::uint64_t destOffset, std::uint64_t srcOffset,
                        std::uint64_t nBytes) const {
  const std::uint64_t bytes_needed = EndOfRange(srcOffset, nBytes);
  ZEL_ASSERT(bytes_needed <= mBufferCapacity);
  // Signed and wide, so that a destination offset beyond the destination's capacity leaves negative room.
  const __int128 destCapacity = static_cast<__int128>(destBufferCapacity) - static_cast<__int128>(destOffset);
  ZEL_ASSERT(nBytes <= destCapacity);
  if (nBytes > 0) {
    std::memcpy(static_cast<unsigned char*>(dest) + destOffset, mBuffer + srcOffset, nBytes);
  }
}

void MemoryBuffer::Read(MemoryBuffer& dest, std::uint64_t destOffset, std::uint64_t srcOffset,
                        std::uint64_t nBytes) const {
  const std::uint64_t bytes_needed = EndOfRange(srcOffset, nBytes);
  ZEL_ASSERT(bytes_needed <= mBufferCapacity);
  dest.Write(mBuffer, mBufferCapacity, srcOffset, destOffset, nBytes);
}

void MemoryBuffer::Read(MemoryBuffer& dest, std::uint64_t nBytes) const {
  Read(dest, 0, 0, nBytes);
}

unsigned char MemoryBuffer::ReadByte(std::uint64_t index) const {
  ZEL_ASSERT(index < mBufferCapacity);
  return mBuffer[index];
}

const unsigned char& MemoryBuffer::operator[](std::uint64_t index) const {
  ZEL_ASSERT(index < mBufferCapacity);
  return mBuffer[index];
}

const unsigned char* MemoryBuffer::RawDataConst(std::uint64_t count, std::uint64_t start) const {
  if (mLocked) {
    // Wide, so that the sum cannot wrap round below the locked size.
    const unsigned __int128 offset = start;
    const std::uint64_t nBytesNeeded = count;
    ZEL_ASSERT(offset + nBytesNeeded <= mNumLockedBytes);
  }
  VerifyCapacity(count, start);
  return mBuffer + start;
}

std::string MemoryBuffer::ToString(std::uint64_t nBytes, std::uint64_t offset) const {
  const SafeInt<std::uint64_t> bytes_needed = SafeInt<std::uint64_t>(offset) + nBytes;
  ZEL_ASSERT(bytes_needed <= mBufferCapacity);
  return std::string(reinterpret_cast<const char*>(mBuffer + offset), nBytes);
}

std::string MemoryBuffer::ToString() const {
  return ToString(GetLockedSize(), 0);
}

std::uint32_t MemoryBuffer::GetChecksum(std::uint64_t nBytes, std::uint64_t offset) const {
  VerifyCapacity(nBytes, offset);
  std::uint32_t sum = 0;
  for (std::uint64_t i = 0; i < nBytes; ++i) {
    sum += mBuffer[offset + i];
  }
  return sum;
}

bool MemoryBuffer::IsEqualTo(const MemoryBuffer& other, std::uint64_t otherOffset, std::uint64_t thisOffset,
                             std::uint64_t nBytes) const {
  const std::uint64_t this_bytes_needed = EndOfRange(thisOffset, nBytes);
  const std::uint64_t other_bytes_needed = EndOfRange(otherOffset, nBytes);
  ZEL_ASSERT(this_bytes_needed <= mBufferCapacity && other_bytes_needed <= other.mBufferCapacity);
  return ConstantTimeEqual(mBuffer + thisOffset, other.mBuffer + otherOffset, nBytes);
}

bool MemoryBuffer::IsEqualTo(const void* other, std::uint64_t otherCapacity, std::uint64_t otherOffset,
                             std::uint64_t thisOffset, std::uint64_t nBytes) const {
  const std::uint64_t this_bytes_needed = EndOfRange(thisOffset, nBytes);
  // Wide: the caller's capacity may be any value, so an overflowing end must not saturate onto it.
  const unsigned __int128 other_bytes_needed = static_cast<unsigned __int128>(otherOffset) + nBytes;
  ZEL_ASSERT(this_bytes_needed <= mBufferCapacity && other_bytes_needed <= otherCapacity);
  return ConstantTimeEqual(mBuffer + thisOffset, static_cast<const unsigned char*>(other) + otherOffset, nBytes);
}

bool MemoryBuffer::IsEqualTo(const MemoryBuffer& other) const {
  if (mLocked) {
    if (other.mBufferCapacity < mNumLockedBytes) {
      return false;
    }
    return IsEqualTo(other, 0, 0, mNumLockedBytes);
  }
  if (other.mLocked) {
    return IsEqualTo(other, 0, 0, other.mNumLockedBytes);
  }
  return IsEqualTo(other, 0, 0, mBufferCapacity);
}

std::string MemoryBuffer::ToHexString(std::uint64_t count) const {
  VerifyCapacity(count, 0);
  return string::BytesToHex(mBuffer, count);
}

void MemoryBuffer::ToHexString(std::uint64_t count, CleanString& out) const {
  VerifyCapacity(count, 0);
  string::BytesToHex(mBuffer, count, out);
}

std::string MemoryBuffer::ToHexString() const {
  return ToHexString(GetLockedSize());
}

void MemoryBuffer::ToHexString(CleanString& out) const {
  ToHexString(GetLockedSize(), out);
}

std::uint64_t MemoryBuffer::LoadHex(const std::string& text) {
  const std::uint64_t count = string::HexToBytes(text, *this);
  Lock(count, 0);
  return count;
}

std::uint64_t MemoryBuffer::LoadHex(const CleanString& text) {
  const std::uint64_t count = string::HexToBytes(text, *this);
  Lock(count, 0);
  return count;
}

std::string MemoryBuffer::ToBase64(std::uint64_t count, char pad, char char62, char char63) const {
  VerifyCapacity(count, 0);
  return string::Base64Encode(mBuffer, count, pad, char62, char63);
}

std::string MemoryBuffer::ToBase64(char pad, char char62, char char63) const {
  return ToBase64(GetLockedSize(), pad, char62, char63);
}

}  // namespace zel
