#pragma once

// zel::BinaryStream: the one byte-stream interface (files, object-store objects, digests, ciphers, processes,
// memory).
//
// Every operation is split in two: a public non-virtual member checks the stream's capability (readable,
// writable, seekable: a missing one fails the check "CanRead()", "CanWrite()" or "CanSeek()" with
// zel::Exception 9001) and forwards to a protected virtual Perform* operation. An implementation overrides only
// what it supports; every operation it leaves alone throws 9012 (not supported) with an empty message, except
// PerformReset, which seeks a seekable stream to 0 from the start.
//
// Reads return the number of bytes transferred, which may be fewer than asked (0: nothing available); writes
// return nothing and report failures by throwing. In the raw and memory-buffer forms the offset indexes the
// caller's buffer; the stream's own position is implicit and advances by what was transferred.
//
// Not copyable. No locks: one thread at a time; code that hands a stream to another thread stops using it.

#include <boost/noncopyable.hpp>

#include <cstdint>

namespace zel {

class MemoryBuffer;

namespace SeekOrigin {
enum Type {
  Begin = 0,    // from the start of the stream
  Current = 1,  // from the current position
  End = 2,      // from the end (the offset is then zero or negative)
};
}  // namespace SeekOrigin

class BinaryStream : private boost::noncopyable {
 public:
  virtual ~BinaryStream();

  // Total length in bytes.
  virtual std::uint64_t GetLength();

  std::uint64_t Read(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count);
  std::uint64_t Read(MemoryBuffer& buffer, std::uint64_t count);
  // Writes what it reads through destination's public Write, so destination must be writable.
  std::uint64_t Read(BinaryStream& destination, std::uint64_t count);
  std::uint64_t Read(void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count);

  void Write(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count);
  void Write(const MemoryBuffer& buffer, std::uint64_t count);
  // The buffer's valid bytes: it must be locked (9001 otherwise).
  void Write(const MemoryBuffer& buffer);
  void Write(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count);
  void Write(const void* buffer, std::uint64_t bufferSize, std::uint64_t count);
  void WriteByte(unsigned char byte);
  BinaryStream& operator<<(const unsigned char byte);
  BinaryStream& operator<<(const MemoryBuffer& buffer);

  void Seek(std::int64_t offset, SeekOrigin::Type origin);
  std::uint64_t GetPosition() const;
  bool HasMoreData() const;
  bool IsAtEnd() const;
  void Reset();

  bool CanRead() const { return mCanRead; }
  bool CanWrite() const { return mCanWrite; }
  bool CanSeek() const { return mCanSeek; }

 protected:
  BinaryStream(bool canRead, bool canWrite, bool canSeek);

  void SetCapabilities(bool canRead, bool canWrite, bool canSeek);

  virtual std::uint64_t PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count);
  virtual std::uint64_t PerformRead(BinaryStream& destination, std::uint64_t count);
  virtual std::uint64_t PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count);
  virtual void PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count);
  virtual void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count);
  virtual void PerformSeek(std::int64_t offset, SeekOrigin::Type origin);
  virtual bool PerformHasMoreData() const;
  virtual std::uint64_t PerformGetPosition() const;
  virtual void PerformReset();

 private:
  bool mCanRead;
  bool mCanWrite;
  bool mCanSeek;
};

}  // namespace zel
