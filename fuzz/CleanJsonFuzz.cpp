// The clean JSON reader on arbitrary bytes: it either parses (and then writes and reads back to the same
// document) or fails with 5007; nothing else may come out of it.
#include "foundation/CleanJson.h"
#include "foundation/Exception.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::CleanJson document;
  try {
    document = zel::ParseCleanJson(reinterpret_cast<const char*>(data), size);
  } catch (const zel::Exception& e) {
    if (e.GetErrorCode() != zel::ExCode::MalformedData) {
      std::abort();
    }
    return 0;
  }
  const zel::CleanString written = zel::DumpCleanJson(document);
  if (zel::ParseCleanJson(written) != document) {
    std::abort();
  }
  return 0;
}
