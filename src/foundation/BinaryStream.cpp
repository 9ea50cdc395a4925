/*
 * Splits stream work into public calls that check a capability flag and virtual Perform* calls
 * that move the data. The shorter overloads fill in an offset or size and end in the same Perform*
 * operations. Reset and GetLength check no flag here: the first leaves the decision to
 * PerformReset, the second is itself the virtual operation. The flags belong to the base object,
 * so an implementation has to keep them in step with the operations it overrides.
 */
#include "foundation/BinaryStream.h"

#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"

namespace zel {

BinaryStream::BinaryStream(bool canRead, bool canWrite, bool canSeek)
    : mCanRead(canRead), mCanWrite(canWrite), mCanSeek(canSeek) {}

BinaryStream::~BinaryStream() = default;

// Replaces all three flags together, so a caller changing one must pass the current values of the
// others.
void BinaryStream::SetCapabilities(bool canRead, bool canWrite, bool canSeek) {
  mCanRead = canRead;
  mCanWrite = canWrite;
  mCanSeek = canSeek;
}

std::uint64_t BinaryStream::Read(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  ZEL_ASSERT(CanRead());
  return PerformRead(buffer, offset, count);
}

std::uint64_t BinaryStream::Read(MemoryBuffer& buffer, std::uint64_t count) {
  ZEL_ASSERT(CanRead());
  return PerformRead(buffer, 0, count);
}

// Only the source is checked here; the destination's own Write checks that it is writable.
std::uint64_t BinaryStream::Read(BinaryStream& destination, std::uint64_t count) {
  ZEL_ASSERT(CanRead());
  return PerformRead(destination, count);
}

std::uint64_t BinaryStream::Read(void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) {
  ZEL_ASSERT(CanRead());
  return PerformRead(buffer, bufferSize, offset, count);
}

void BinaryStream::Write(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) {
  ZEL_ASSERT(CanWrite());
  PerformWrite(buffer, offset, count);
}

void BinaryStream::Write(const MemoryBuffer& buffer, std::uint64_t count) {
  ZEL_ASSERT(CanWrite());
  PerformWrite(buffer, 0, count);
}

// GetLockedSize runs before the capability check, so an unlocked buffer fails first, even on a
// stream that cannot be written.
void BinaryStream::Write(const MemoryBuffer& buffer) {
  Write(buffer, buffer.GetLockedSize());
}

void BinaryStream::Write(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) {
  ZEL_ASSERT(CanWrite());
  PerformWrite(buffer, bufferSize, offset, count);
}

void BinaryStream::Write(const void* buffer, std::uint64_t bufferSize, std::uint64_t count) {
  Write(buffer, bufferSize, 0, count);
}

// The pointer refers to the parameter and dies with this call, so an implementation must use or
// copy the byte before PerformWrite returns.
void BinaryStream::WriteByte(unsigned char byte) {
  Write(&byte, 1, 1);
}

BinaryStream& BinaryStream::operator<<(const unsigned char byte) {
  WriteByte(byte);
  return *this;
}

BinaryStream& BinaryStream::operator<<(const MemoryBuffer& buffer) {
  Write(buffer);
  return *this;
}

void BinaryStream::Seek(std::int64_t offset, SeekOrigin::Type origin) {
  ZEL_ASSERT(CanSeek());
  PerformSeek(offset, origin);
}

std::uint64_t BinaryStream::GetPosition() const {
  ZEL_ASSERT(CanSeek());
  return PerformGetPosition();
}

bool BinaryStream::HasMoreData() const {
  ZEL_ASSERT(CanRead());
  return PerformHasMoreData();
}

// Needs a readable stream as well, since HasMoreData makes the check.
bool BinaryStream::IsAtEnd() const {
  return !HasMoreData();
}

void BinaryStream::Reset() {
  PerformReset();
}

std::uint64_t BinaryStream::GetLength() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

// The three PerformRead forms do not fall back on one another: a stream that overrides one still
// throws for the other two.
std::uint64_t BinaryStream::PerformRead(void*, std::uint64_t, std::uint64_t, std::uint64_t) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::uint64_t BinaryStream::PerformRead(BinaryStream&, std::uint64_t) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::uint64_t BinaryStream::PerformRead(MemoryBuffer&, std::uint64_t, std::uint64_t) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void BinaryStream::PerformWrite(const void*, std::uint64_t, std::uint64_t, std::uint64_t) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void BinaryStream::PerformWrite(const MemoryBuffer&, std::uint64_t, std::uint64_t) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void BinaryStream::PerformSeek(std::int64_t, SeekOrigin::Type) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

bool BinaryStream::PerformHasMoreData() const {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::uint64_t BinaryStream::PerformGetPosition() const {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

// Going through the public Seek reaches the implementation's PerformSeek. A stream that cannot
// seek gets NotSupported here, not a failed check.
void BinaryStream::PerformReset() {
  if (!CanSeek()) {
    ZEL_THROW(ExCode::NotSupported, std::string());
  }
  Seek(0, SeekOrigin::Begin);
}

}  // namespace zel
