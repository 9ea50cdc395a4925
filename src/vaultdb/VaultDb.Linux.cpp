// The identity of the file a connection has open, on Linux: the device and inode of the descriptor SQLite reads the
// database through, not of what its path names now.

#include "vaultdb/VaultDb.h"

#include "os/Helpers.h"
#include "vaultdb/VaultDbSupport.h"

#include <sqlite3.h>
#include <boost/format.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace zel {
namespace {

// The head of the unix VFS's file object (struct unixFile of SQLite's unix VFS: its methods, its VFS, its inode
// record, then the descriptor), a layout that has not changed since SQLite 3.7. SQLite's interface names no way to
// the descriptor, and a path looked up again after the open could name another file by then; so the head is read as
// it is, and used only when its VFS is the one SQLite names for the file: another layout fails instead of giving a
// wrong descriptor.
struct UnixVfsFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int descriptor;
};

std::atomic<bool> gFileIdentityAllowed{true};

[[noreturn]] void ThrowNoFileIdentity(const std::string& why) {
  ZEL_THROW(ExCode::Database, "Cannot tell which file the database connection has open {error=" + why + "}");
}

}  // namespace

bool VaultDb::AllowFileIdentity(bool allowed) {
  return gFileIdentityAllowed.exchange(allowed);
}

VaultDb::FileIdentity VaultDb::OpenFileIdentity(sqlite3* connection) {
  sqlite3_file* file = nullptr;
  sqlite3_vfs* vfs = nullptr;
  if (!gFileIdentityAllowed.load()) {
    ThrowNoFileIdentity("not allowed");
  }
  if (connection == nullptr) {
    ThrowNoFileIdentity("not open");
  }
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr ||
      sqlite3_file_control(connection, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr) {
    ThrowNoFileIdentity("no file");
  }
  if (vfs->zName == nullptr || std::strncmp(vfs->zName, "unix", 4) != 0 ||
      vfs->szOsFile < static_cast<int>(sizeof(UnixVfsFileHead))) {
    ThrowNoFileIdentity(std::string("another kind of file system layer: ") + (vfs->zName ? vfs->zName : "unnamed"));
  }
  UnixVfsFileHead head{};
  std::memcpy(&head, file, sizeof head);
  if (head.vfs != vfs || head.descriptor < 0) {
    ThrowNoFileIdentity(std::string("an unknown file object of the layer ") + vfs->zName);
  }
  struct stat status {};
  if (::fstat(head.descriptor, &status) != 0) {
    const int error = errno;
    ZEL_THROW(ExCode::Database, boost::format("Cannot tell which file the database connection has open {error=%2%, "
                                              "code=%1%}") %
                                    error % windows::GetErrorMessage(error));
  }
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace zel
