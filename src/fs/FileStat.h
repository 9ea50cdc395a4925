#pragma once

// zel::FileStat: what a file system knows about one entry, as zel::AbstractFs::Stat and ListDirectory fill it:
// path, size, content hash when the store keeps one, flags for directories, links and encryption, a MIME type, the
// portable metadata (zel::BasicFileAttributes) and, where the file system has them, the values that tell a changed
// file (zel::FileChangeStamp; the local file system fills them, other file systems leave them unknown).
//
// Capabilities and attribute masks. Each file system states, as a constant 64-bit capability mask
// (zel::AbstractFs::GetCapabilities), which attributes it keeps; the records it produces carry that mask
// translated into a 32-bit attribute mask (mAttributeMask) by CapabilitiesToAttributeMask:
//
//   capability bit       attribute-mask bit   attribute
//   (always)             0x0080               modification time
//   (always)             0x0100               -
//   (always)             0x0200               creation time
//   0x0010               0x0001               POSIX mode
//   0x0020               0x0002               owner id
//   0x0040               0x0004               group id
//   0x0008               0x0010               Windows attribute word
//   0x0002               0x0020               -
//   0x0001               0x0040               -
//   0x1000               0x0400               MD5 text
//   0x4000               0x0800               -
//   0x8000               0x1000               -
//   any other            none
//
// A plain value, copied member by member; one thread at a time per object.

#include "foundation/Path.h"
#include "fs/BasicFileAttributes.h"
#include "fs/FileChangeStamp.h"

#include <cstdint>
#include <string>

namespace zel {

namespace FsCapability {
constexpr std::uint64_t PosixMode = 0x0010;
constexpr std::uint64_t PosixOwner = 0x0020;
constexpr std::uint64_t PosixGroup = 0x0040;
constexpr std::uint64_t WindowsAttributes = 0x0008;
constexpr std::uint64_t Md5 = 0x1000;
}  // namespace FsCapability

namespace FileAttribute {
constexpr std::uint32_t Mode = 0x0001;
constexpr std::uint32_t Uid = 0x0002;
constexpr std::uint32_t Gid = 0x0004;
constexpr std::uint32_t Wattr = 0x0010;
constexpr std::uint32_t Mtime = 0x0080;
constexpr std::uint32_t Ctime = 0x0200;
constexpr std::uint32_t Md5 = 0x0400;
}  // namespace FileAttribute

// The translation table above.
std::uint32_t CapabilitiesToAttributeMask(std::uint64_t capabilities);

namespace MimeType {
inline constexpr const char* File = "application/x-file";
inline constexpr const char* Directory = "application/x-directory";
inline constexpr const char* SymlinkFile = "application/x-symlink-file";
inline constexpr const char* SymlinkDirectory = "application/x-symlink-directory";
inline constexpr const char* Junction = "application/x-junction";
}  // namespace MimeType

class FileStat {
 public:
  FileStat();

  // The attribute word becomes attributes AND 0x20A7 (read-only, hidden, system, archive, normal,
  // not-content-indexed), or 0x80 (normal) when that leaves nothing. Its presence flag is not touched.
  void SetWindowsAttributes(std::uint32_t attributes);
  // The MIME type from the flags, tested in this order: symbolic link (to a directory or a file), junction,
  // directory, file.
  void UpdateMimeType();
  // Every bit of mask is set in mAttributeMask.
  bool HasAttributes(std::uint32_t mask) const { return (mAttributeMask & mask) == mask; }
  void AddAttributes(std::uint32_t mask) { mAttributeMask |= mask; }
  // The entry lies on the host's lists of protected system paths (zel::Environment::IsProtectedPath).
  bool IsProtected() const;
  // A FIFO, socket or device, by the type bits of the POSIX mode: an entry without content a backup could read.
  bool IsSpecialFile() const;

  std::string mMd5;                 // lower-case hexadecimal when the store keeps one, else empty
  Path mPath;                       // the entry as the file system names it
  std::uint32_t mAttributeMask;     // attribute-mask bits of the producing file system
  std::uint64_t mSize;              // bytes
  bool mIsEncrypted;                // the content is stored encrypted with the volume master key
  bool mIsMetadataFile;             // a local ".meta.json" side file
  BasicFileAttributes mAttributes;  // portable metadata
  FileChangeStamp mChange;          // unknown unless the file system fills it
  std::uint64_t mDevice;            // the device the entry itself lies on (st_dev, any kind of entry); 0: unknown
  std::string mMimeType;
  bool mIsDirectory;  // for a link: the link points to a directory
  bool mIsSymlink;
  bool mIsJunction;
};

}  // namespace zel
