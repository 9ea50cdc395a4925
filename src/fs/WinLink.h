#pragma once

// zel::WinLink: junctions and symbolic links as the local file system makes and reads them. On Windows both are
// reparse points, exchanged with the file system as Windows' published reparse-data buffer; the buffer's byte
// layout is built and read here as pure functions, so that it is the same on every host:
//
//   junction buffer, as written (little-endian; N = bytes of the substitute name, 2 per UTF-16 unit):
//     0  tag 0xA0000003        4  data length N + 12     6  reserved 0
//     8  substitute offset 0   10 substitute length N    12 print offset N + 2    14 print length 0
//     16 substitute name "\??\" + target (without a "\\?\" prefix) + "\"    16 + N  two zero terminators
//   read: a symbolic link (tag 0xA000000C) gives its print name (offset and length at 12 and 14, names from
//   byte 20) as stored, a relative target staying relative; a junction (tag 0xA0000003) gives its substitute
//   name (8 and 10, names from byte 16) without "\??\" and without trailing separators (a root keeps its own).
//
// On Linux a link is a symbolic link: GetTarget is readlink, which gives the target text as the link stores it.
// Linux has no junctions: CreateJunction makes nothing and reports failure (errno EOPNOTSUPP).
//
// No state; callable from any thread. Errors: 3030, with the system's text followed by " path: " and the path
// when the link cannot be read, "<path>: Link type not supported" for another kind of reparse point, and
// "<path>: Link data damaged" for a buffer whose names lie outside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class WinLink {
 public:
  static constexpr std::uint32_t kMountPointTag = 0xA0000003;
  static constexpr std::uint32_t kSymlinkTag = 0xA000000C;
  static constexpr std::uint32_t kSetReparsePoint = 0x900A4;
  static constexpr std::uint32_t kGetReparsePoint = 0x900A8;
  // The size of the buffer a reparse point is read into.
  static constexpr std::size_t kReadBufferSize = 16384;

  WinLink() = delete;

  // The zero-filled N + 22 bytes of a junction to the target; the first N + 20 are what the file system is
  // given. A target too long for the 16-bit fields throws boost::numeric::positive_overflow.
  static std::vector<unsigned char> BuildJunctionBuffer(const std::wstring& target);
  // The target a reparse buffer stores, as described above; path names the link in messages.
  static std::wstring TargetFromReparseBuffer(const unsigned char* data, std::size_t size, const std::wstring& path);

  // Linux: false, with errno EOPNOTSUPP; nothing is made.
  static bool CreateJunction(const std::wstring& link, const std::wstring& target);
  // The target text of the link at the path (not followed). 3030 when it cannot be read or is no link.
  static std::wstring GetTarget(const std::wstring& path);
  // The same in the host's bytes, for names that need not be UTF-8.
  static std::string GetTarget(const std::string& path);
  // The same for an entry of an open directory (AT_FDCWD and a whole path for none).
  static std::string ReadTarget(int directory, const char* name);
};

}  // namespace zel
