#pragma once

// The operating-system type and the platform constants. The host-environment facade (os/Environment.h) answers
// GetOs from the cache kept here, so that the foundation (paths, path texts) can ask without reaching up.

namespace zel {

struct Os {
  enum Type : int {
    Unknown = 1,
    Linux = 2,
    MacOsX104 = 3,
    MacOsX105 = 4,
    MacOsX106 = 5,
    WindowsXp = 6,
    WindowsServer2003 = 7,
    WindowsVista = 8,
    WindowsServer2008 = 9,
    WindowsServer2008R2 = 10,
    Windows7 = 11,
    WindowsServer2012 = 12,
    Windows8 = 13,
  };

  static bool IsLinux(Type os) { return os == Linux; }
  static bool IsMacOsX(Type os) { return os >= MacOsX104 && os <= MacOsX106; }
  static bool IsUnix(Type os) { return os >= Linux && os <= MacOsX106; }
  static bool IsWindows(Type os) { return os > MacOsX106; }
  // The Windows file system refuses junctions and symbolic links on these.
  static bool IsWindowsXpOr2003(Type os) { return os == WindowsXp || os == WindowsServer2003; }
};

// Detects the host's type afresh on every call (Os.Linux.cpp: always Linux).
Os::Type DetectOs();

// The host's type, detected once and cached. No lock: detection is deterministic, so two threads that fill the
// cache at once store the same value.
Os::Type GetRunningOs();

}  // namespace zel

// The host's path separator, fixed before main runs.
#if defined(_WIN32)
inline constexpr char PATH_SEPARATOR_CHAR = '\\';
#else
inline constexpr char PATH_SEPARATOR_CHAR = '/';
#endif
