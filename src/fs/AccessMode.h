#pragma once

// zel::AccessMode: how a file is opened through zel::AbstractFs::Open.

#include <cstdint>

namespace zel {

namespace AccessMode {
enum Type : std::int32_t {
  Read = 0,           // read an existing file
  Write = 1,          // write a new file, replacing any existing one
  ReadWrite = 2,      // read and write without truncation; created when missing
  ReadForBackup = 3,  // read a file for backup: as Read, and never through a link or from a special file
  WritePrivate = 5,   // as Write, and the new file is its owner's alone (mode 0600) whatever the umask
};
}  // namespace AccessMode

}  // namespace zel
