/*
 * Keeps the path, handle number and access mode of one opening; being open means only that the
 * handle differs from kNotOpen, so ResetHandle ends it.
 */
#include "fs/AbstractFileRef.h"

#include "foundation/Checks.h"

namespace zel {

AbstractFileRef::AbstractFileRef() : mHandle(kNotOpen), mAccessMode(AccessMode::Read) {}

AbstractFileRef::AbstractFileRef(const Path& path, std::int64_t handle, AccessMode::Type mode)
    : mPath(path), mHandle(handle), mAccessMode(mode) {}

AbstractFileRef::~AbstractFileRef() = default;

bool AbstractFileRef::IsOpen() const {
  return mHandle != kNotOpen;
}

void AbstractFileRef::SetSha512Attr(const std::string&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

}  // namespace zel
