/*
 * Sets the upload parallelism, hashes the start of a buffer and strips surrounding quotes, in
 * functions that share no state.
 */
#include "bundles/UploadHelpers.h"

#include "crypto/Digest.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Processors.h"

namespace zel {

int GetWorkerThreadCount() {
  return GetWorkerThreadCount(UsableProcessorCount());
}

int GetWorkerThreadCount(unsigned processors) {
  if (processors == 0 || processors > 6) {
    return 4;
  }
  // Half the processors, rounded up: 5 gives 6 / 2 = 3.
  return static_cast<int>((processors + 1) / 2);
}

namespace crypto {
std::string GetDigestHex(const MemoryBuffer& buffer, std::uint64_t length, int nid) {
  Digest digest(nid);
  digest.Update(buffer, length, 0);
  return digest.ToHex();
}
}  // namespace crypto

namespace string {
std::string StripQuotes(std::string text) {
  if (!text.empty() && text.front() == '"' && text.back() == '"') {
    // A lone quote is both first and last character, and size() - 2 would wrap around for it.
    return text.size() == 1 ? std::string() : text.substr(1, text.size() - 2);
  }
  return text;
}
}  // namespace string

}  // namespace zel
