// The file metadata reader (the metadata JSON of a vault file row) on arbitrary bytes: it either reads the text
// and its own written form reads back to the same written form, or it fails with 5007 or a standard exception
// (a wrong value type, an integer out of range); nothing else may come out of it.
#include "foundation/Exception.h"
#include "foundation/Os.h"
#include "fs/BasicFileAttributes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::BasicFileAttributes attributes;
  try {
    attributes.SetFrom(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const zel::Exception& e) {
    if (e.GetErrorCode() != zel::ExCode::MalformedData) {
      std::abort();
    }
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
  for (const zel::Os::Type host : {zel::Os::Linux, zel::Os::Windows7}) {
    const std::string written = attributes.ToJson(host);
    if (zel::BasicFileAttributes(written).ToJson(host) != written) {
      std::abort();
    }
  }
  return 0;
}
