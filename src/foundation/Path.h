#pragma once

// zel::Path: the value in which file-system and object-store paths travel. It holds UTF-8 text as given (never
// normalised, never checked against the file system) and a style that fixes the separator and the case rule.
// Wide text (std::wstring, UTF-32 on this platform) is converted at the boundary with zel::unicode.
//
// A plain value: concurrent reads of one object are safe, writes need the owner's lock. An operation that throws
// leaves the path unchanged. Codes thrown:
//   9012  a style or OS type outside its enumeration (empty message)
//   9013  an operation that needs the Windows style, a drive letter or a root the path does not have
//   9005  zel::Absolute without a usable root
//   9001  a failed precondition check
//   5007  text that cannot be converted between UTF-8 and wide

#include "foundation/Os.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace boost {
namespace filesystem {
class path;
}  // namespace filesystem
}  // namespace boost

namespace zel {

namespace PathStyle {
enum Type : std::int32_t {
  Unix = 0,     // "/", case-sensitive
  Windows = 1,  // "\", case-insensitive
  Storage = 2,  // object-store names: "/", case-sensitive
};
}  // namespace PathStyle

// '/' for Unix and Storage, '\' for Windows; 9012 for any other value.
char GetPathSeparator(PathStyle::Type style);

class Path {
 public:
  // Constructors without a style take the running OS's style (Unix here).
  Path();
  explicit Path(PathStyle::Type style);
  Path(const char* utf8);
  Path(const std::string& utf8);
  Path(const wchar_t* text);
  Path(const std::wstring& text);
  Path(const std::string& utf8, PathStyle::Type style);
  Path(const std::wstring& text, PathStyle::Type style);
  // The path's native text (UTF-8 on this platform).
  Path(const boost::filesystem::path& path);

  Path(const Path&) = default;
  Path& operator=(const Path&) = default;
  // A path moved from keeps its style; its text is as unspecified as a moved-from string's.
  Path(Path&&) noexcept = default;
  Path& operator=(Path&&) noexcept = default;

  // Replace the text, keep the style.
  Path& operator=(const char* utf8);
  Path& operator=(const std::string& utf8);
  Path& operator=(const wchar_t* text);
  Path& operator=(const std::wstring& text);

  PathStyle::Type GetStyle() const { return mStyle; }
  char GetSeparator() const { return mSeparator; }
  bool IsCaseSensitive() const { return mCaseSensitive; }
  bool IsEmpty() const { return mData.empty(); }
  // In bytes of UTF-8.
  std::size_t GetLength() const { return mData.size(); }
  const char* c_str() const { return mData.c_str(); }
  std::string ToString() const { return mData; }
  std::string GetText() const { return mData; }
  std::wstring ToWideString() const;
  std::wstring ToNativeWideString() const;
  // The text in the running OS's style. Callers include <boost/filesystem/path.hpp> themselves.
  boost::filesystem::path ToBoostPath() const;
  bool HasOsStyle() const;
  void Clear() { mData.clear(); }

  // Appending a component: an empty path takes the component as its text, an empty component changes nothing,
  // otherwise one separator goes between (one leading separator of the component is absorbed).
  Path& operator/=(const char* component);
  Path& operator/=(char component);
  Path& operator/=(const wchar_t* component);
  Path& operator/=(wchar_t component);
  // other is first converted to this path's style.
  Path& operator/=(Path other);
  Path operator/(const char* component) const;
  Path operator/(char component) const;
  // The wide component is taken as a path in the running OS's style, so its OS separators become this path's.
  Path operator/(const wchar_t* component) const;
  Path operator/(wchar_t component) const;
  Path operator/(const Path& other) const;

  // Appending text as it is, with no separator.
  Path& operator+=(const std::string& text);
  Path& operator+=(const std::wstring& text);
  Path& operator+=(char c);
  Path& operator+=(wchar_t c);
  Path operator+(const std::string& text) const;
  Path operator+(const std::wstring& text) const;
  Path operator+(char c) const;
  Path operator+(wchar_t c) const;

  // The part before the last separator, same style; it keeps its trailing separator only when it is a root
  // ("/", "C:\"). A root, an empty text and a text without separator have an empty parent.
  Path GetParent() const;
  bool HasParent() const;
  // The part after the last separator; a root's leaf is the root itself; empty when there is no separator.
  std::string GetLeaf() const;
  bool HasLeaf() const;

  bool HasTrailingSeparator() const;
  void RemoveTrailingSeparator();
  void AddTrailingSeparator();

  // Unix, Storage: "/" alone. Windows: "\" or a drive root such as "C:\".
  bool IsRoot() const;
  bool HasRoot() const;
  // 9013 "Path %1% has no root to return" when HasRoot() is false.
  Path GetRoot() const;

  // Windows style only (false otherwise): the text starts with a letter, ':' and '\'.
  bool HasDriveLetter() const;
  // 9013 for another style or when there is no drive letter; the letter in the case it is written in.
  char GetDriveLetter() const;
  // 9013 for another style; C:\x becomes \x, a path without drive letter stays.
  void RemoveDriveLetter();
  // 9013 for another style, 9001 unless 'A'..'Z'. "\x", "x" and "" become "D:\x", "D:\x" and "D:\".
  void SetDriveLetter(char letter);
  // 9013 "Invalid operation for this style (%1%) path/style: %2%" unless this path has the style.
  void RequireStyle(PathStyle::Type style) const;

  // Every old separator character becomes the new style's; a copy when the style is the same.
  Path ConvertStyle(PathStyle::Type style) const;
  Path ToOsStyle() const;

  // True when this path is checkme or one of its ancestors; a root is not its own ancestor. 9001 when the styles
  // differ.
  bool IsAncestorOf(const Path& checkme) const;
  // IsAncestorOf with the names compared by IsEquivalentTo.
  bool IsEquivalentAncestorOf(const Path& checkme) const;
  // False only when IsAncestorOf(checkme) is false, told from the texts alone without copying either path: between
  // case-sensitive paths of one style, every path on checkme's line is a prefix of its text. True says nothing.
  bool MayBeAncestorOf(const Path& checkme) const;

  // When both sides are case-sensitive (for a plain text: when this path is), equal bytes; otherwise canonically
  // equivalent Unicode texts are equal with case folded. Separators compare as characters. Styles are not
  // compared.
  bool operator==(const Path& other) const;
  bool operator==(const char* utf8) const;
  bool operator==(const wchar_t* text) const;
  bool operator!=(const char* utf8) const { return !(*this == utf8); }
  bool operator!=(const wchar_t* text) const { return !(*this == text); }

  // Canonically equivalent Unicode texts are equal; case is folded unless both sides are case-sensitive. For
  // filters, which name what the user means whichever spelling is on disk; operator== decides identity.
  bool IsEquivalentTo(const Path& other) const;

 private:
  void SetStyle(PathStyle::Type style);
  void Append(const std::string& component);
  bool IsAncestorOf(const Path& checkme, bool equivalent) const;

  PathStyle::Type mStyle;
  char mSeparator;
  std::string mData;
  bool mCaseSensitive;
};

bool operator==(const std::string& utf8, const Path& path);
bool operator==(const char* utf8, const Path& path);
bool operator==(const std::wstring& text, const Path& path);
bool operator==(const wchar_t* text, const Path& path);

// Writes the UTF-8 text.
std::ostream& operator<<(std::ostream& out, const Path& path);

// For hash-based sets of paths of one style: agrees with operator== for case-sensitive paths, and for
// case-insensitive ones of ASCII text (folded byte by byte with the C library), not for case-insensitive texts
// that are only canonically equivalent or differ in non-ASCII case. The style enters the hash, so equal paths of
// two styles may hash apart.
std::size_t hash_value(const Path& path);

// base when it has a root; otherwise working with base appended. 9005 when the styles differ or neither has a
// root.
Path Absolute(const Path& base, const Path& working);

namespace string {
// Replaces every occurrence of from by to, in place.
void ReplaceAll(std::string& text, char from, char to);
}  // namespace string

}  // namespace zel

// Unix for the Linux and Mac OS X types, Windows for the Windows types; 9012 for any other value.
zel::PathStyle::Type GetPathStyleForOs(zel::Os::Type os);
