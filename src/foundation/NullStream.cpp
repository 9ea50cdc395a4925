/*
 * Implements a sink whose two write overloads do nothing, so the bytes given to them are dropped.
 */
#include "foundation/NullStream.h"

namespace zel {

NullStream::NullStream() : BinaryStream(false, true, false) {}

NullStream::~NullStream() = default;

void NullStream::PerformWrite(const void*, std::uint64_t, std::uint64_t, std::uint64_t) {}

void NullStream::PerformWrite(const MemoryBuffer&, std::uint64_t, std::uint64_t) {}

}  // namespace zel
