/*
 * Supplies inheritable defaults: a call leaves its chunk untouched and lets the transfer continue;
 * GetSourceStream throws.
 */
#include "fs/StreamFunctor.h"

#include "foundation/Checks.h"

namespace zel {

StreamFunctor::~StreamFunctor() = default;

bool StreamFunctor::operator()(BinaryStream&, const Headers&, bool) {
  return true;
}

BinaryStream* StreamFunctor::GetSourceStream() {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

}  // namespace zel
