#pragma once

// The version of libical the configuration library was built against ("3.0"; the library has no run-time version
// call), for the program's dependency list. Any thread.

#include <string>

namespace zel {

std::string IcalLibraryVersion();

}  // namespace zel
