#pragma once

// Small companions of the bundle uploads: how many uploads run in parallel, the digest of a bundle's bytes, and
// the quotation marks around identifiers taken from event payloads. Free functions without state; any thread.

#include <cstdint>
#include <string>

namespace zel {

class MemoryBuffer;

// The number of parallel bundle uploads (and of the upload groups) for a processor count (without one: the
// processors the process may run on, UsableProcessorCount): 1 for one or two processors, 2 for three or four, 3 for
// five or six, 4 otherwise (none reported, or seven and more).
// The thread pool adds 5 workers to it; the restore and cleanup engines size their worker groups with it.
int GetWorkerThreadCount();
int GetWorkerThreadCount(unsigned processors);

namespace crypto {
// The lower-case hexadecimal digest of the first length bytes of the buffer; nid 4 is MD5. Errors as
// zel::Digest's (9005 for an unknown nid, 9001 for a range the buffer does not hold).
std::string GetDigestHex(const MemoryBuffer& buffer, std::uint64_t length, int nid);
}  // namespace crypto

namespace string {
// The text without its first and last character when both are the double-quote character; any other text
// unchanged (one lone quote becomes empty).
std::string StripQuotes(std::string text);
}  // namespace string

}  // namespace zel
