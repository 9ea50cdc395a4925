/*
 * Keeps a written flag for an open object-store reference; NimbaraFs sets it after uploads and
 * Close reads it.
 */
#include "objectstore/NimbaraFileRef.h"

namespace zel {

NimbaraFileRef::NimbaraFileRef(const Path& path, std::int64_t handle, AccessMode::Type mode)
    : AbstractFileRef(path, handle, mode) {}

NimbaraFileRef::~NimbaraFileRef() = default;

void NimbaraFileRef::SetWritten(bool written) {
  mWritten = written;
}

bool NimbaraFileRef::WasWritten() const {
  return mWritten;
}

}  // namespace zel
