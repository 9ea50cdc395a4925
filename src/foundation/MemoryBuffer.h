#pragma once

// zel::MemoryBuffer: the program's one owned byte buffer (blocks, bundles, ciphertexts, keys, transfer chunks).
//
// Storage: 512 bytes inline in the object; beyond that one block on the private heap (PrivateHeap.h) that doubles
// as it grows, never beyond the buffer's maximum capacity, never shrinks and never returns to the inline bytes.
// The capacity says how many bytes may be addressed; the buffer keeps no length of its own.
//
// Clean buffers never show stale memory: the inline bytes are filled with 0x4B at construction, the first heap
// block is zero-filled, and the range added by later growth is filled with 0x4B. Nothing put into a clean buffer
// outlives it: the buffer keeps a high-water mark, the end of every range that was ever written or handed out for
// writing (Write and the copies and reads that go through it, RawData's whole range, the writable operator[],
// Lock's range), and every storage the buffer gives up (the block it grows out of, the storage at destruction) is
// overwritten with 0x4B up to that mark before it goes. Beyond the mark lie only the buffer's own fills, which
// are left as they are: a large buffer that held a few bytes costs a few bytes to wipe, and its untouched pages
// stay untouched. A caller writing through RawData stays within the range it asked for.
//
// Locking: Lock(nBytes, offset) records offset + nBytes valid bytes and makes the buffer read-only (no Reserve,
// RawData or Write) until Unlock. Consumers that take the buffer as a whole use the locked size as its length.
//
// Errors: every failed check logs "Assert failed! <expression>" at ERROR and throws zel::Exception 9001 with the
// expression as message (comparison checks: the first operand); offset arithmetic that overflows 64 bits throws
// 9004 from Reserve and ToString. A failed call leaves the buffer as it was (operator= excepted: it has unlocked
// the destination and taken the source's maximum). Nothing is retried; a retry cannot help.
//
// Threads: none of its own; one thread at a time. Copyable (deep copy).

#include "foundation/SafeInt.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel {

class CleanString;

class MemoryBuffer {
 public:
  static constexpr std::uint64_t kInlineCapacity = 512;
  static constexpr unsigned char kWipeByte = 0x4B;
  // The maximum every buffer of the system is built with.
  static constexpr std::uint64_t kDefaultMaxCapacity = 200ull * 1024 * 1024;

  // An empty unlocked buffer that can address reservedCapacity bytes (at least 512). Asserts (9001, message
  // "reservedCapacity") that reservedCapacity <= maxBufferCapacity; a maximum below 512 is raised to 512.
  MemoryBuffer(std::uint64_t reservedCapacity, std::uint64_t maxBufferCapacity, bool clean);
  // A copy of nBytes bytes of data at offset 0, locked at nBytes when lock is set.
  MemoryBuffer(const void* data, std::uint64_t nBytes, bool lock, std::uint64_t maxBufferCapacity, bool clean);
  // The text's bytes, with the maximum fixed at 200 MiB.
  MemoryBuffer(const std::string& text, bool lock, bool clean);

  // Deep copies: the source's maximum and clean flag; a locked source's locked bytes (and this buffer locked to
  // the same size), otherwise its whole capacity. The capacity never shrinks; bytes beyond the copy keep theirs.
  MemoryBuffer(const MemoryBuffer& other);
  MemoryBuffer& operator=(const MemoryBuffer& other);

  ~MemoryBuffer();

  std::uint64_t GetCapacity() const { return mBufferCapacity; }
  // The maximum the buffer may grow to (as given at construction, or raised to 512 there).
  std::uint64_t GetMaxCapacity() const { return mMaxBufferCapacity; }
  bool IsLocked() const { return mLocked; }
  bool IsClean() const { return mClean; }
  // 9001 "Memory buffer must be locked to determine which bytes are valid." on an unlocked buffer (not logged).
  std::uint64_t GetLockedSize() const;
  // Unchecked, even below the current capacity.
  void SetMaxBufferCapacity(std::uint64_t maxBufferCapacity) { mMaxBufferCapacity = maxBufferCapacity; }

  // offset + nBytes becomes the locked size; the range must fit the capacity. Re-locking replaces the size.
  void Lock(std::uint64_t nBytes, std::uint64_t offset);
  void Unlock();

  void VerifyWriteable() const;
  void VerifyCapacity(std::uint64_t nBytes, std::uint64_t offset) const;

  // Makes [offset, offset + nBytes) addressable, doubling the capacity up to the maximum.
  void Reserve(std::uint64_t nBytes, std::uint64_t offset);
  // Writable pointer to offset after VerifyWriteable and Reserve(nBytes, offset); the caller writes only within
  // [offset, offset + nBytes), all of which counts as written.
  unsigned char* RawData(std::uint64_t nBytes, std::uint64_t offset = 0);
  // Grows the buffer when index is at or past the capacity; within the capacity no check at all (not even the
  // lock), which lets a decoder fill a locked buffer that is already large enough.
  unsigned char& operator[](std::uint64_t index);

  // Copies the smaller of nBytes and the bytes the source holds after sourceOffset to destOffset, growing as
  // needed. Bytes between the previous contents and destOffset are not filled.
  void Write(const void* source, std::uint64_t sourceLength, std::uint64_t sourceOffset, std::uint64_t destOffset,
             std::uint64_t nBytes);
  // The source's capacity counts as its length; asserts sourceOffset < source capacity.
  void Write(const MemoryBuffer& source, std::uint64_t sourceOffset, std::uint64_t destOffset, std::uint64_t nBytes);
  void Write(const std::string& text);
  void Write(const std::string& text, std::uint64_t destOffset, std::uint64_t nBytes);

  // Moves [offset, offset + nBytes) to the front; the ranges may overlap. No lock check.
  void MoveToFront(std::uint64_t nBytes, std::uint64_t offset);
  // Clean buffers only (others: nothing, not even the check): fill the range with 0x4B.
  void Wipe(std::uint64_t nBytes, std::uint64_t offset);
  // Clean buffers only: fill everything up to the high-water mark with 0x4B (beyond it lie only fills), which
  // leaves nothing written in the buffer and the mark at 0.
  void WipeAll();

  // Copies [srcOffset, srcOffset + nBytes) to dest + destOffset; both ranges are checked.
  void Read(void* dest, std::uint64_t destCapacity, std::uint64_t destOffset, std::uint64_t srcOffset,
            std::uint64_t nBytes) const;
  // Writes the range into dest at destOffset through dest's Write (dest unlocked; grows within its maximum).
  void Read(MemoryBuffer& dest, std::uint64_t destOffset, std::uint64_t srcOffset, std::uint64_t nBytes) const;
  void Read(MemoryBuffer& dest, std::uint64_t nBytes) const;

  unsigned char ReadByte(std::uint64_t index) const;
  const unsigned char& operator[](std::uint64_t index) const;
  // Read-only pointer to offset; on a locked buffer the range must also lie within the locked size.
  const unsigned char* RawDataConst(std::uint64_t nBytesNeeded, std::uint64_t offset = 0) const;

  // The bytes as a byte string, zero bytes included. The form without arguments takes the locked bytes.
  std::string ToString(std::uint64_t nBytes, std::uint64_t offset) const;
  std::string ToString() const;

  // Sum of the bytes, wrapping modulo 2^32.
  std::uint32_t GetChecksum(std::uint64_t nBytes, std::uint64_t offset) const;

  // Byte-for-byte equality of two ranges, in time that depends only on nBytes (authentication codes are
  // compared with these). Ranges beyond either capacity fail the check (9001) rather than answer false.
  bool IsEqualTo(const MemoryBuffer& other, std::uint64_t otherOffset, std::uint64_t thisOffset,
                 std::uint64_t nBytes) const;
  bool IsEqualTo(const void* other, std::uint64_t otherCapacity, std::uint64_t otherOffset, std::uint64_t thisOffset,
                 std::uint64_t nBytes) const;
  // From offset 0 of both: over this buffer's locked size when it is locked (false when other is smaller);
  // otherwise over other's locked size when other is locked; otherwise over this buffer's capacity.
  bool IsEqualTo(const MemoryBuffer& other) const;

  // Lower-case hexadecimal of the first count bytes (or of the locked bytes), returned or appended to out.
  std::string ToHexString(std::uint64_t count) const;
  void ToHexString(std::uint64_t count, CleanString& out) const;
  std::string ToHexString() const;
  void ToHexString(CleanString& out) const;
  // Decodes hexadecimal text from offset 0 and locks the decoded size; the buffer must be unlocked on entry.
  // Returns the byte count.
  std::uint64_t LoadHex(const std::string& text);
  std::uint64_t LoadHex(const CleanString& text);
  // Base64 of the first count bytes (or of the locked bytes) with the given pad and characters for 62 and 63.
  std::string ToBase64(std::uint64_t count, char pad, char char62, char char63) const;
  std::string ToBase64(char pad, char char62, char char63) const;

 private:
  bool IsInline() const { return mBuffer == mInlineBuffer; }
  // Raises the high-water mark to end (at most the capacity, which the callers have checked).
  void MarkWritten(std::uint64_t end) {
    if (end > mWrittenEnd) {
      mWrittenEnd = end;
    }
  }

  std::uint64_t mMaxBufferCapacity;
  std::uint64_t mNumLockedBytes;
  bool mLocked;
  bool mClean;
  SafeInt<std::uint64_t> mBufferCapacity;
  // The high-water mark: bytes at and beyond it were never written nor handed out for writing.
  std::uint64_t mWrittenEnd;
  unsigned char* mBuffer;
  unsigned char mInlineBuffer[kInlineCapacity];
};

}  // namespace zel
