#pragma once

// zel::AbstractFileRef: the handle that zel::AbstractFs::Open returns: the path the file was opened on, the
// implementation's handle number (-1 when not open) and the access mode. The file system that opened it reads,
// writes, flushes and closes through it.
//
// Ownership: shared through reference-counted pointers; the last holder destroys it. Destroying a reference
// closes nothing: every successful Open needs its zel::AbstractFs::Close. One caller at a time uses a reference
// (it carries one file position).

#include "foundation/Path.h"
#include "fs/AccessMode.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace zel {

class AbstractFileRef {
 public:
  static constexpr std::int64_t kNotOpen = -1;

  // Not open: empty path, handle -1, AccessMode::Read.
  AbstractFileRef();
  AbstractFileRef(const Path& path, std::int64_t handle, AccessMode::Type mode);
  virtual ~AbstractFileRef();

  // The handle is not -1.
  virtual bool IsOpen() const;
  // Unsupported by every reference of the system: 9012 with an empty message.
  virtual void SetSha512Attr(const std::string& sha512);

  const Path& GetPath() const { return mPath; }
  std::int64_t GetHandle() const { return mHandle; }
  AccessMode::Type GetAccessMode() const { return mAccessMode; }
  void ResetHandle() { mHandle = kNotOpen; }

 private:
  Path mPath;
  std::int64_t mHandle;
  AccessMode::Type mAccessMode;
};

using AbstractFileRefPtr = boost::shared_ptr<AbstractFileRef>;

}  // namespace zel
