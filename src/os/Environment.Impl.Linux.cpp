#include "os/Environment.Impl.h"

namespace zel {

Os::Type Environment::Impl::GetOs() const {
  return DetectOs();
}

std::string Environment::Impl::GetLineEnding() const {
  return "\n";
}

std::string Environment::Impl::GetPathSeparatorText() const {
  return std::string(1, PATH_SEPARATOR_CHAR);
}

char Environment::Impl::GetPathSeparatorChar() const {
  return PATH_SEPARATOR_CHAR;
}

}  // namespace zel
