#pragma once

// zel::NullStream: a write-only sink that accepts and discards every byte. Serves where a stream is read only for
// a side effect, such as digesting a file through a digesting stream without keeping its bytes. It can neither
// read nor seek (9001 from those members) and has no length (9012). Stateless; any thread.

#include "foundation/BinaryStream.h"

namespace zel {

class NullStream : public BinaryStream {
 public:
  NullStream();
  ~NullStream() override;

 protected:
  void PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
};

}  // namespace zel
