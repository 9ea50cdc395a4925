#pragma once

// zel::NimbaraFileRef: the open-file reference of the object-store file system. Beyond the common reference data
// it records whether anything was written through it (Close of a reference opened for writing that wrote nothing
// leaves an empty object) and the position that reads and writes "from the current position" use.
//
// Held through shared pointers (zel::AbstractFileRefPtr); one user at a time, no lock.

#include "fs/AbstractFileRef.h"

#include <boost/noncopyable.hpp>

#include <cstdint>

namespace zel {

class NimbaraFileRef : public AbstractFileRef, private boost::noncopyable {
 public:
  // Not written, position 0.
  NimbaraFileRef(const Path& path, std::int64_t handle, AccessMode::Type mode);
  ~NimbaraFileRef() override;

  virtual void SetWritten(bool written);
  virtual bool WasWritten() const;

  std::uint64_t GetPosition() const { return mPosition; }
  void SetPosition(std::uint64_t position) { mPosition = position; }

 private:
  bool mWritten = false;
  std::uint64_t mPosition = 0;
};

}  // namespace zel
