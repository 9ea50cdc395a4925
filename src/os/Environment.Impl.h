#pragma once

// zel::Environment::Impl: the platform side of the host-environment facade, one file per platform
// (Environment.Impl.Linux.cpp here). It keeps no state; what the facade remembers lives in the facade's caches.
// Callable from any thread; nothing here throws.

#include "os/Environment.h"

#include <string>

namespace zel {

class Environment::Impl {
 public:
  // Detects the host's type afresh on every call.
  Os::Type GetOs() const;

  // The platform constants: the line ending, and the path separator as text and as a character (the latter is
  // PATH_SEPARATOR_CHAR of foundation/Os.h).
  std::string GetLineEnding() const;
  std::string GetPathSeparatorText() const;
  char GetPathSeparatorChar() const;
};

}  // namespace zel
