// The byte layout of reparse-data buffers: how a junction is written and how a link's target is read back.

#include "fs/WinLink.h"

#include "foundation/Checks.h"
#include "foundation/PathText.h"
#include "foundation/Unicode.h"

#include <boost/numeric/conversion/cast.hpp>

#include <cwctype>
#include <string_view>

namespace zel {
namespace {

constexpr std::wstring_view kNtPrefix = L"\\??\\";
constexpr std::wstring_view kLongPathPrefix = L"\\\\?\\";
// Both layouts share an 8-byte header and four 16-bit name fields, so names start at 16; a
// symbolic link has a 4-byte flags field in between, which moves them to 20.
constexpr std::size_t kJunctionNames = 16;
constexpr std::size_t kSymlinkNames = 20;

void PutLittleEndian16(std::vector<unsigned char>& buffer, std::size_t offset, std::uint16_t value) {
  buffer[offset] = static_cast<unsigned char>(value & 0xFF);
  buffer[offset + 1] = static_cast<unsigned char>(value >> 8);
}

// Does no bounds check: the caller must have made sure that offset + 1 lies inside the data.
std::uint16_t GetLittleEndian16(const unsigned char* data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

std::uint32_t GetLittleEndian32(const unsigned char* data, std::size_t offset) {
  return static_cast<std::uint32_t>(data[offset]) | (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(data[offset + 2]) << 16) | (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

// Wide text (one unit per code point here) as UTF-16 units; the buffer speaks UTF-16.
std::u16string ToUtf16(const std::wstring& text) {
  std::u16string units;
  for (const wchar_t character : text) {
    const auto value = static_cast<std::uint32_t>(character);
    // Above 0xFFFF a code point needs a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits
    // 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00. Values past 0x10FFFF become 0xFFFD.
    if (value >= 0x10000 && value <= 0x10FFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(value <= 0xFFFF ? value : 0xFFFD));
    }
  }
  return units;
}

std::wstring FromUtf16(const std::u16string& units) {
  std::wstring text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t unit = units[i];
    // The test for a following unit comes before units[i + 1] is read, so a high half at the very
    // end falls through to the replacement character.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      text.push_back(L'\uFFFD');
    } else {
      text.push_back(static_cast<wchar_t>(unit));
    }
  }
  return text;
}

// The separator of a junction's target text: its own, where it tells; none when it holds both kinds or none.
wchar_t SeparatorOf(const std::wstring& text) {
  if (!text.empty() && text[0] == L'/') {
    return L'/';
  }
  // A drive prefix settles the matter even when both kinds occur, as in C:\a/b.
  if (text.size() >= 3 && std::iswalpha(text[0]) && text[1] == L':' && text[2] == L'\\') {
    return L'\\';
  }
  const bool slashes = text.find(L'/') != std::wstring::npos;
  const bool backslashes = text.find(L'\\') != std::wstring::npos;
  if (slashes != backslashes) {
    return slashes ? L'/' : L'\\';
  }
  return 0;
}

}  // namespace

std::vector<unsigned char> WinLink::BuildJunctionBuffer(const std::wstring& target) {
  std::wstring substitute(kNtPrefix);
  substitute += std::wstring_view(target).starts_with(kLongPathPrefix) ? target.substr(kLongPathPrefix.size()) : target;
  substitute += L'\\';
  const std::u16string units = ToUtf16(substitute);
  // The cast throws instead of truncating. For C:\data the substitute has 12 units, so length is
  // 24.
  const auto length = boost::numeric_cast<std::uint16_t>(units.size() * 2);
  // The other fields hold the length and a little more: they must fit as well, or the buffer would lie.
  const auto dataLength = boost::numeric_cast<std::uint16_t>(std::size_t{length} + 12);
  // Zero filling supplies the reserved field and the terminators, which are never written below.
  // With length 24, dataLength is 36 and the buffer has 46 bytes.
  std::vector<unsigned char> buffer(std::size_t{length} + 22, 0);
  buffer[0] = kMountPointTag & 0xFF;
  buffer[1] = (kMountPointTag >> 8) & 0xFF;
  buffer[2] = (kMountPointTag >> 16) & 0xFF;
  buffer[3] = (kMountPointTag >> 24) & 0xFF;
  PutLittleEndian16(buffer, 4, dataLength);
  PutLittleEndian16(buffer, 8, 0);
  PutLittleEndian16(buffer, 10, length);
  // The empty print name starts just past the substitute's terminator, at 26 for length 24. The
  // cast cannot truncate, because length + 12 has already been shown to fit.
  PutLittleEndian16(buffer, 12, static_cast<std::uint16_t>(length + 2));
  PutLittleEndian16(buffer, 14, 0);
  for (std::size_t i = 0; i < units.size(); ++i) {
    PutLittleEndian16(buffer, kJunctionNames + 2 * i, static_cast<std::uint16_t>(units[i]));
  }
  return buffer;
}

std::wstring WinLink::TargetFromReparseBuffer(const unsigned char* data, std::size_t size, const std::wstring& path) {
  const std::string damaged = unicode::ToUtf8(path) + ": Link data damaged";
  // Sixteen bytes cover the tag and every offset and length field read below, for either kind of
  // link.
  if (data == nullptr || size < kJunctionNames) {
    ZEL_THROW(ExCode::InvalidArgument, damaged);
  }
  const std::uint32_t tag = GetLittleEndian32(data, 0);
  std::size_t names = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
  if (tag == kSymlinkTag) {
    names = kSymlinkNames;
    offset = GetLittleEndian16(data, 12);
    length = GetLittleEndian16(data, 14);
  } else if (tag == kMountPointTag) {
    names = kJunctionNames;
    offset = GetLittleEndian16(data, 8);
    length = GetLittleEndian16(data, 10);
  } else {
    ZEL_THROW(ExCode::InvalidArgument, unicode::ToUtf8(path) + ": Link type not supported");
  }
  // Offset and length come from the buffer, so they are checked before any name byte is read. Each
  // is at most 65535, so the sum cannot wrap. This also rejects a symbolic link shorter than 20
  // bytes.
  if (names + offset + length > size) {
    ZEL_THROW(ExCode::InvalidArgument, damaged);
  }
  std::u16string units;
  // Steps by whole units; an odd last byte is ignored.
  for (std::size_t i = 0; i + 2 <= length; i += 2) {
    units.push_back(static_cast<char16_t>(GetLittleEndian16(data, names + offset + i)));
  }
  std::wstring target = FromUtf16(units);
  if (tag == kSymlinkTag) {
    return target;
  }
  // The prefix must go before SeparatorOf looks at the text, since its backslashes would hide a
  // leading slash or drive letter.
  if (std::wstring_view(target).starts_with(kNtPrefix)) {
    target.erase(0, kNtPrefix.size());
  }
  const wchar_t separator = SeparatorOf(target);
  while (separator != 0 && !target.empty() && target.back() == separator && !IsRootPath(target)) {
    target.pop_back();
  }
  return target;
}

}  // namespace zel
