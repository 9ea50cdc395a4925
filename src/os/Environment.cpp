#include "os/Environment.h"

#include "os/Environment.Impl.h"

namespace zel {

Environment::Impl& Environment::GetImpl() {
  static Impl impl;
  return impl;
}

Os::Type Environment::GetOs() {
  // The foundation keeps the one cache: paths are made below this library and must see the same type.
  return GetRunningOs();
}

}  // namespace zel
