#pragma once

// zel::Environment: the one place where the agent asks about its host. A class of static operations only; each
// operation that needs the platform forwards to the single implementation object (Environment.Impl.h).
// Callable from any thread.

#include "foundation/Os.h"

namespace zel {

class Environment {
 public:
  class Impl;

  Environment() = delete;

  // The one implementation object, created on first use and kept until the process ends.
  static Impl& GetImpl();

  // The host's type, detected once and cached. The cache is the foundation's (zel::GetRunningOs), so this answer
  // and the default style of zel::Path always agree. Never throws.
  static Os::Type GetOs();
};

}  // namespace zel
