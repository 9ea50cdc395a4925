// Reparse-point buffers as bytes, and link targets read from the disk.

#include "fs/LocalFsTestSupport.h"
#include "fs/WinLink.h"

#include <gtest/gtest.h>

#include <boost/numeric/conversion/cast.hpp>

#include <cerrno>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace stdfs = std::filesystem;

// Writes each character as one 16-bit unit, low byte first, so 'C' gives 0x43 0x00. Bits above the
// lowest 16 are dropped, so the text must not hold characters beyond 0xFFFF where wchar_t is
// wider.
std::vector<unsigned char> Utf16Bytes(const std::wstring& text) {
  std::vector<unsigned char> bytes;
  for (const wchar_t c : text) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
  }
  return bytes;
}

// A symbolic-link buffer as Windows returns it: substitute and print names in the path buffer from byte 20.
std::vector<unsigned char> SymlinkBuffer(const std::wstring& substitute, const std::wstring& print) {
  const std::vector<unsigned char> sub = Utf16Bytes(substitute);
  const std::vector<unsigned char> printed = Utf16Bytes(print);
  std::vector<unsigned char> buffer(20, 0);
  const std::uint32_t tag = WinLink::kSymlinkTag;
  for (int i = 0; i < 4; ++i) {
    buffer[i] = static_cast<unsigned char>(tag >> (8 * i));
  }
  const auto put16 = [&buffer](std::size_t at, std::size_t value) {
    buffer[at] = static_cast<unsigned char>(value & 0xFF);
    buffer[at + 1] = static_cast<unsigned char>(value >> 8);
  };
  // Offset and length of the substitute name, then of the print name, in bytes and counted from
  // byte 20. For "..\x" twice, each name has 4 units, so the fields are 0, 8, 8, 8. Bytes 4 to 7
  // and 16 to 19 stay zero.
  put16(8, 0);
  put16(10, sub.size());
  put16(12, sub.size());
  put16(14, printed.size());
  buffer.insert(buffer.end(), sub.begin(), sub.end());
  buffer.insert(buffer.end(), printed.begin(), printed.end());
  return buffer;
}

TEST(WinLinkTest, JunctionBufferLayout) {
  const std::vector<unsigned char> buffer = WinLink::BuildJunctionBuffer(L"C:\\data");
  // "\??\C:\data\" is 12 units: N = 24.
  std::vector<unsigned char> expected = {0x03, 0x00, 0x00, 0xA0, 36, 0, 0, 0, 0, 0, 24, 0, 26, 0, 0, 0};
  const std::vector<unsigned char> name = Utf16Bytes(L"\\??\\C:\\data\\");
  expected.insert(expected.end(), name.begin(), name.end());
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0});  // two terminators and the two spare bytes
  EXPECT_EQ(buffer, expected);
  // Name length N plus 22: 16 bytes of header and 6 zero bytes at the end. In the header, 36 is N
  // + 12 and 26 is N + 2, the place of the empty print name behind the first terminator.
  EXPECT_EQ(buffer.size(), 24u + 22u);

  // A long-path prefix is dropped; the backslash is appended even after one.
  EXPECT_EQ(WinLink::BuildJunctionBuffer(L"\\\\?\\C:\\long\\"), WinLink::BuildJunctionBuffer(L"C:\\long\\"));
  const std::vector<unsigned char> root = WinLink::BuildJunctionBuffer(L"C:\\");
  // The name starts at byte 16; with the appended backslash it has 8 units, which is 16 bytes.
  EXPECT_EQ(std::vector<unsigned char>(root.begin() + 16, root.begin() + 16 + 16), Utf16Bytes(L"\\??\\C:\\\\"));
  // With the 4-unit prefix and the backslash N is 2 * 32765 = 65530. N + 12 = 65542 no longer fits
  // 16 bits, and the checked conversion throws instead of wrapping.
  EXPECT_THROW(WinLink::BuildJunctionBuffer(std::wstring(32760, L'x')), boost::numeric::positive_overflow);
}

TEST(WinLinkTest, TargetsReadBackFromBuffers) {
  const struct {
    const char* name;
    std::vector<unsigned char> buffer;
    std::wstring target;
  } rows[] = {
      {"junction", WinLink::BuildJunctionBuffer(L"C:\\data"), L"C:\\data"},
      {"long path", WinLink::BuildJunctionBuffer(L"\\\\?\\C:\\long"), L"C:\\long"},
      {"drive root", WinLink::BuildJunctionBuffer(L"C:\\"), L"C:\\"},
      {"volume", WinLink::BuildJunctionBuffer(L"Volume{0b1c}"), L"Volume{0b1c}"},
      {"unicode", WinLink::BuildJunctionBuffer(L"C:\\\u00e4\U0001F600"), L"C:\\\u00e4\U0001F600"},
      {"relative symlink", SymlinkBuffer(L"..\\x", L"..\\x"), L"..\\x"},
      {"absolute symlink", SymlinkBuffer(L"\\??\\C:\\t", L"C:\\t"), L"C:\\t"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WinLink::TargetFromReparseBuffer(row.buffer.data(), row.buffer.size(), L"C:\\link"), row.target);
  }

  std::vector<unsigned char> other = WinLink::BuildJunctionBuffer(L"C:\\data");
  // Changes the lowest byte of the tag and nothing else, so the tag alone causes the refusal.
  other[0] = 0x17;
  test::ExpectError([&] { WinLink::TargetFromReparseBuffer(other.data(), other.size(), L"C:\\link"); },
                    ExCode::InvalidArgument, "C:\\link: Link type not supported");
  // Names that would lie beyond the bytes read are refused, not read.
  const std::vector<unsigned char> whole = WinLink::BuildJunctionBuffer(L"C:\\data");
  // The header promises a name of 24 bytes from byte 16, which needs 40 bytes; only 30 are
  // offered.
  test::ExpectError([&] { WinLink::TargetFromReparseBuffer(whole.data(), 30, L"C:\\link"); }, ExCode::InvalidArgument,
                    "C:\\link: Link data damaged");
  // Eight bytes end before the fields that place the name, which start at byte 8.
  test::ExpectError([&] { WinLink::TargetFromReparseBuffer(whole.data(), 8, L"C:\\link"); }, ExCode::InvalidArgument);
}

TEST(WinLinkTest, TargetsOfLinksOnDisk) {
  test::TempFolder folder("fs_links");
  const stdfs::path base = folder.Get();
  stdfs::create_symlink("../relative/x", base / "rel");
  stdfs::create_directory_symlink(base, base / "abs");
  test::WriteRaw(base / "plain", "p");

  // The target comes back as stored, neither resolved nor required to exist.
  EXPECT_EQ(WinLink::GetTarget((base / "rel").string()), "../relative/x");
  EXPECT_EQ(WinLink::GetTarget((base / "abs").wstring()), base.wstring());
  const std::string longTarget(1000, 'y');
  stdfs::create_symlink(longTarget, base / "long");
  // A target cut off at some shorter buffer size would fail this comparison.
  EXPECT_EQ(WinLink::GetTarget((base / "long").string()), longTarget);

  test::ExpectError([&] { WinLink::GetTarget((base / "plain").string()); }, ExCode::InvalidArgument,
                    "Invalid argument path: " + (base / "plain").string());
  // Both failures carry the same code, so only the text tells a missing path from one that is no
  // link.
  test::ExpectError([&] { WinLink::GetTarget((base / "missing").string()); }, ExCode::InvalidArgument,
                    "No such file or directory path: " + (base / "missing").string());

  // Cleared first, so that the value checked below must come from this call.
  errno = 0;
  EXPECT_FALSE(WinLink::CreateJunction((base / "junction").wstring(), base.wstring()));
  EXPECT_EQ(errno, EOPNOTSUPP);
  // symlink_status does not follow links, so even a dangling link left behind would be noticed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(base / "junction")));
}

}  // namespace
}  // namespace zel
