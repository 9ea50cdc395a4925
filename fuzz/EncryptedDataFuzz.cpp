// Encrypted-data items from arbitrary bytes, read the two ways the agent reads them: whole-buffer decryption (blocks
// in bundles, stored secrets, master keys) and the decrypting stream (archives), fed in chunks of a size taken from
// the first input byte. Each either succeeds or fails with 5007 (malformed, truncated) or 5002 (integrity); the
// reserved version byte 0xFF fails its check (9001). The stream completes exactly when the whole-buffer form succeeds,
// and with the same plaintext. Anything else aborts.
#include "crypto/DecryptingStream.h"
#include "crypto/EncryptedData.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool Expected(const zel::Exception& e, const std::uint8_t* item, std::size_t size) {
  const zel::ExCode::Type code = e.GetOriginatingErrorCode();
  if (code == zel::ExCode::MalformedData || code == zel::ExCode::IntegrityCheck) {
    return true;
  }
  return code == zel::ExCode::AssertFailed && size > 0 && item[0] == 0xFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint64_t chunk = data[0] % 32 + 1;
  const std::uint8_t* item = data + 1;
  const std::size_t itemSize = size - 1;
  const zel::CleanString password("correct horse battery staple");
  constexpr std::uint64_t kMax = zel::MemoryBuffer::kDefaultMaxCapacity;

  bool decrypted = false;
  std::string plaintext;
  try {
    const zel::MemoryBuffer source(item, itemSize, true, kMax, true);
    zel::MemoryBuffer output(zel::MemoryBuffer::kInlineCapacity, kMax, true);
    zel::crypto::Decrypt(source, password, output);
    plaintext = output.ToString();
    decrypted = true;
  } catch (const zel::Exception& e) {
    if (!Expected(e, item, itemSize)) {
      std::abort();
    }
  }

  zel::MemoryBuffer sinkBuffer(zel::MemoryBuffer::kInlineCapacity, kMax, true);
  zel::MemoryStream sink(sinkBuffer);
  zel::DecryptionStream stream(itemSize, password, sink, zel::crypto::TrailerPolicy::Optional);
  try {
    for (std::uint64_t at = 0; at < itemSize; at += chunk) {
      stream.Write(item, itemSize, at, std::min<std::uint64_t>(chunk, itemSize - at));
    }
  } catch (const zel::Exception& e) {
    if (decrypted || !Expected(e, item, itemSize)) {
      std::abort();
    }
    return 0;
  }
  if (decrypted != stream.IsComplete() || (decrypted && sink.GetBufferAsString() != plaintext)) {
    std::abort();
  }
  return 0;
}
