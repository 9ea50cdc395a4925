// Block records of a bundle from arbitrary bytes, decoded as a restore decodes them: the whole input is one record
// (flags byte and payload) under a fixed master-key text. Each either decodes, to at most 0x180000 bytes, or fails
// with 5007 (outside its bundle, unknown flags, a malformed encrypted item), 5002 (an encrypted item whose integrity
// trailer does not match its plaintext: a damaged record, or one under another key), 4009 (a payload that does not
// inflate) or 9001 (the reserved flag, the encrypted-data format's reserved version byte). A record one byte longer
// than the input always fails with 5007. Anything else aborts.
#include "bundles/BlockCodec.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool Expected(const zel::Exception& e) {
  const zel::ExCode::Type code = e.GetOriginatingErrorCode();
  return code == zel::ExCode::MalformedData || code == zel::ExCode::IntegrityCheck ||
         code == zel::ExCode::Decompression || code == zel::ExCode::AssertFailed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kMax = zel::MemoryBuffer::kDefaultMaxCapacity;
  const zel::CleanString key("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  const zel::MemoryBuffer bundle(data, size, true, kMax, true);
  zel::MemoryBuffer out(zel::MemoryBuffer::kInlineCapacity, kMax, true);
  zel::MemoryBuffer scratch(zel::MemoryBuffer::kInlineCapacity, kMax, true);
  try {
    const std::uint64_t n = zel::DecodeBlock(bundle, 0, size, key, out, scratch);
    if (n != out.GetLockedSize() || n > zel::MAX_BLOCK_SIZE + size) {
      std::abort();
    }
  } catch (const zel::Exception& e) {
    if (!Expected(e)) {
      std::abort();
    }
  }
  try {
    zel::DecodeBlock(bundle, 0, size + 1, key, out, scratch);
    std::abort();
  } catch (const zel::Exception& e) {
    if (e.GetOriginatingErrorCode() != zel::ExCode::MalformedData) {
      std::abort();
    }
  }
  return 0;
}
