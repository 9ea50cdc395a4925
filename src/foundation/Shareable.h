#pragma once

namespace zel {

// Base of the shared services (a service derives from Shareable of itself) and of the volume commands. No state;
// a virtual destructor so that a service can be released through its base.
template <typename T>
class Shareable {
 public:
  virtual ~Shareable() = default;

 protected:
  Shareable() = default;
  Shareable(const Shareable&) = default;
  Shareable& operator=(const Shareable&) = default;
};

// Marks a class that must not be derived from. Inherit it virtually and declare the class `final`: the language's
// own keyword is what enforces it; the base keeps the intent visible in the class's list of bases.
class Sealed {
 protected:
  Sealed() = default;
  ~Sealed() = default;
};

}  // namespace zel
