/*
 * Keeps a path as one UTF-8 string plus a style, and does its work by editing or comparing that
 * string; the disk is never consulted. The constructors here finish in SetStyle, which derives the
 * separator and the case rule from the style. Wide text is converted to UTF-8 on entry, so later
 * steps handle one encoding. The /= overloads meet in Append, and the copying operators duplicate
 * the path and call their compound form. Parent and leaf queries rest on SplitPath, and the
 * ancestor tests climb with GetParent, using the comparison operators at each step.
 */
#include "foundation/Path.h"

#include "foundation/Checks.h"
#include "foundation/PathText.h"
#include "foundation/Unicode.h"

#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>
#include <string_view>
#include <utility>

// Os::Unknown falls in neither range and so reaches the throw. Storage is never the answer,
// because no operating system implies it; code that wants it must name it.
zel::PathStyle::Type GetPathStyleForOs(zel::Os::Type os) {
  if (zel::Os::IsUnix(os)) {
    return zel::PathStyle::Unix;
  }
  if (zel::Os::IsWindows(os)) {
    return zel::PathStyle::Windows;
  }
  ZEL_THROW(zel::ExCode::NotSupported, std::string());
}

namespace zel {

namespace {

PathStyle::Type RunningOsStyle() {
  return GetPathStyleForOs(GetRunningOs());
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Windows root patterns, tested by character: the whole text is ^(([A-Za-z]:)?\\)$ (IsRoot), or starts like
// ^(([A-Za-z]:)?\\) (HasRoot) or ^[A-Za-z]:\\ (HasDriveLetter). Boost's Perl '.' takes line breaks too, so the
// trailing ".*" of the latter two accepts any rest.
bool StartsWithDriveRoot(const std::string& text) {
  // The size test comes first so that the three indexes stay within the text. "C:\" and "C:\x"
  // pass; "C:" and "C:x" do not, since a drive counts only together with its separator.
  return text.size() >= 3 && IsAsciiLetter(text[0]) && text[1] == ':' && text[2] == '\\';
}

}  // namespace

char GetPathSeparator(PathStyle::Type style) {
  // There is no default label: a value cast from outside the enumeration leaves the switch and
  // reaches the throw. SetStyle relies on this to reject bad styles.
  switch (style) {
    case PathStyle::Unix:
    case PathStyle::Storage:
      return '/';
    case PathStyle::Windows:
      return '\\';
  }
  ZEL_THROW(ExCode::NotSupported, std::string());
}

// The style, separator and case members have no initialisers of their own, so a constructor that
// skipped SetStyle would leave them indeterminate.
Path::Path() {
  SetStyle(RunningOsStyle());
}

Path::Path(PathStyle::Type style) {
  SetStyle(style);
}

// Building a std::string from a null pointer is undefined, so null is turned into the empty path
// here, as it is in the pointer assignments and appends below.
Path::Path(const char* utf8) : mData(utf8 != nullptr ? utf8 : "") {
  SetStyle(RunningOsStyle());
}

Path::Path(const std::string& utf8) : mData(utf8) {
  SetStyle(RunningOsStyle());
}

Path::Path(const wchar_t* text) : mData(text != nullptr ? unicode::ToUtf8(text) : std::string()) {
  SetStyle(RunningOsStyle());
}

Path::Path(const std::wstring& text) : mData(unicode::ToUtf8(text)) {
  SetStyle(RunningOsStyle());
}

Path::Path(const std::string& utf8, PathStyle::Type style) : mData(utf8) {
  SetStyle(style);
}

Path::Path(const std::wstring& text, PathStyle::Type style) : mData(unicode::ToUtf8(text)) {
  SetStyle(style);
}

Path::Path(const boost::filesystem::path& path) : mData(path.string()) {
  SetStyle(RunningOsStyle());
}

void Path::SetStyle(PathStyle::Type style) {
  // The separator is looked up first so that an invalid style leaves the members as they were.
  const char separator = GetPathSeparator(style);
  // These three members must change together: the separator and case flag are cached results of
  // the style, and the other methods read them without checking that they agree.
  mStyle = style;
  mSeparator = separator;
  mCaseSensitive = style != PathStyle::Windows;
}

Path& Path::operator=(const char* utf8) {
  mData = utf8 != nullptr ? utf8 : "";
  return *this;
}

Path& Path::operator=(const std::string& utf8) {
  mData = utf8;
  return *this;
}

Path& Path::operator=(const wchar_t* text) {
  // The conversion finishes before the assignment starts, so text that cannot be converted throws
  // with the old path intact.
  mData = text != nullptr ? unicode::ToUtf8(text) : std::string();
  return *this;
}

Path& Path::operator=(const std::wstring& text) {
  mData = unicode::ToUtf8(text);
  return *this;
}

std::wstring Path::ToWideString() const {
  return unicode::ToWide(mData);
}

std::wstring Path::ToNativeWideString() const {
  return unicode::ToWide(mData);
}

boost::filesystem::path Path::ToBoostPath() const {
  // The separators are converted first, so a Windows-style "a\b" reaches Boost on Linux as "a/b",
  // two components rather than one name.
  return boost::filesystem::path(ToOsStyle().mData);
}

bool Path::HasOsStyle() const {
  return mStyle == RunningOsStyle();
}

void Path::Append(const std::string& component) {
  AppendPathComponent(mData, component, mSeparator);
}

Path& Path::operator/=(const char* component) {
  Append(component != nullptr ? component : "");
  return *this;
}

Path& Path::operator/=(char component) {
  // The char is taken as one byte of UTF-8, so only an ASCII character makes a valid component by
  // itself; use the wchar_t overload for others.
  Append(std::string(1, component));
  return *this;
}

Path& Path::operator/=(const wchar_t* component) {
  Append(component != nullptr ? unicode::ToUtf8(component) : std::string());
  return *this;
}

Path& Path::operator/=(wchar_t component) {
  Append(unicode::ToUtf8(std::wstring(1, component)));
  return *this;
}

// Taking other by value means that p /= p appends a copy, not the string being modified. With a
// Unix "a" and a Windows "b\c", the argument becomes "b/c" and the result is "a/b/c".
Path& Path::operator/=(Path other) {
  Append(other.ConvertStyle(mStyle).mData);
  return *this;
}

Path Path::operator/(const char* component) const {
  Path result(*this);
  result /= component;
  return result;
}

Path Path::operator/(char component) const {
  Path result(*this);
  result /= component;
  return result;
}

Path Path::operator/(const wchar_t* component) const {
  Path result(*this);
  // Going through Path brings in the style conversion, which the wide /= overload does not do: on
  // Linux, a Windows-style path joined with L"a/b" gains "a\b" here but keeps "a/b" there.
  result /= Path(component);
  return result;
}

Path Path::operator/(wchar_t component) const {
  Path result(*this);
  result /= Path(std::wstring(1, component));
  return result;
}

Path Path::operator/(const Path& other) const {
  Path result(*this);
  result /= other;
  return result;
}

Path& Path::operator+=(const std::string& text) {
  mData += text;
  return *this;
}

Path& Path::operator+=(const std::wstring& text) {
  mData += unicode::ToUtf8(text);
  return *this;
}

Path& Path::operator+=(char c) {
  mData += c;
  return *this;
}

Path& Path::operator+=(wchar_t c) {
  // One wide character may become up to four bytes, so GetLength can grow by more than one.
  mData += unicode::ToUtf8(std::wstring(1, c));
  return *this;
}

Path Path::operator+(const std::string& text) const {
  Path result(*this);
  result += text;
  return result;
}

Path Path::operator+(const std::wstring& text) const {
  Path result(*this);
  result += text;
  return result;
}

Path Path::operator+(char c) const {
  Path result(*this);
  result += c;
  return result;
}

Path Path::operator+(wchar_t c) const {
  Path result(*this);
  result += c;
  return result;
}

Path Path::GetParent() const {
  std::string parent;
  std::string leaf;
  // A failed split means there is no parent, whatever SplitPath left in the output string.
  // Repeated calls take "/a/b" to "/a", then "/", then the empty path, which is what ends the
  // climb in IsAncestorOf.
  if (!SplitPath(mData, parent, leaf, mSeparator)) {
    parent.clear();
  }
  return Path(parent, mStyle);
}

bool Path::HasParent() const {
  return !GetParent().IsEmpty();
}

std::string Path::GetLeaf() const {
  std::string parent;
  std::string leaf;
  if (!SplitPath(mData, parent, leaf, mSeparator)) {
    return std::string();
  }
  return leaf;
}

bool Path::HasLeaf() const {
  // False for a bare name such as "file", which has no separator, as well as for "a/", where
  // nothing follows the last one.
  return !GetLeaf().empty();
}

bool Path::HasTrailingSeparator() const {
  return !mData.empty() && mData.back() == mSeparator;
}

// Drops one separator at most and does not spare a root: "/" would become the empty path. Callers
// that must keep roots test IsRoot first, as IsAncestorOf does.
void Path::RemoveTrailingSeparator() {
  if (HasTrailingSeparator()) {
    mData.pop_back();
  }
}

void Path::AddTrailingSeparator() {
  // An empty path has no trailing separator either, so it becomes a lone separator, which is a
  // root.
  if (!HasTrailingSeparator()) {
    mData += mSeparator;
  }
}

bool Path::IsRoot() const {
  switch (mStyle) {
    case PathStyle::Unix:
    case PathStyle::Storage:
      return mData == "/";
    case PathStyle::Windows:
      // The size must be exactly 3, because StartsWithDriveRoot also accepts longer texts such as
      // "C:\x".
      return mData == "\\" || (mData.size() == 3 && StartsWithDriveRoot(mData));
  }
  return false;
}

bool Path::HasRoot() const {
  if (mData.empty()) {
    return false;
  }
  switch (mStyle) {
    case PathStyle::Unix:
    case PathStyle::Storage:
      return mData[0] == '/';
    case PathStyle::Windows:
      // A leading backslash is enough, so "\x" has a root without naming a drive, while "C:x" has
      // none.
      return mData[0] == '\\' || StartsWithDriveRoot(mData);
  }
  return false;
}

Path Path::GetRoot() const {
  if (!HasRoot()) {
    ZEL_THROW(ExCode::InvalidPathOperation, boost::format("Path %1% has no root to return") % mData);
  }
  std::string root;
  switch (mStyle) {
    case PathStyle::Windows:
      // A drive root takes three characters, so "C:\a" gives "C:\". Without a drive the case falls
      // through to the single separator, so "\a" gives "\". The HasRoot check above guarantees
      // that the text is long enough for either cut.
      if (HasDriveLetter()) {
        ZEL_ASSERT(mData.length() >= 3);
        root = mData.substr(0, 3);
        break;
      }
      [[fallthrough]];
    case PathStyle::Unix:
    case PathStyle::Storage:
      ZEL_ASSERT(mData.length() >= 1);
      root = mData.substr(0, 1);
      break;
  }
  return Path(root, mStyle);
}

bool Path::HasDriveLetter() const {
  return mStyle == PathStyle::Windows && StartsWithDriveRoot(mData);
}

char Path::GetDriveLetter() const {
  RequireStyle(PathStyle::Windows);
  if (!HasDriveLetter()) {
    ZEL_THROW(ExCode::InvalidPathOperation, boost::format("No drive letter in path: %1%") % mData);
  }
  return mData[0];
}

void Path::RemoveDriveLetter() {
  RequireStyle(PathStyle::Windows);
  if (HasDriveLetter()) {
    // Only the letter and the colon go; the backslash stays, so the path still has a root.
    mData.erase(0, 2);
  }
}

void Path::SetDriveLetter(char letter) {
  RequireStyle(PathStyle::Windows);
  const char ch = letter;
  // Lower-case letters are refused here, although HasDriveLetter accepts them in existing text.
  ZEL_ASSERT('A' <= ch && ch <= 'Z');
  if (!HasDriveLetter()) {
    // A placeholder letter that the assignment below replaces.
    mData.insert(0, !mData.empty() && mData[0] == '\\' ? " :" : " :\\");
  }
  // Index 0 is now a drive letter's place in either case: an existing letter is overwritten, so
  // "C:\x" becomes "D:\x", and an inserted blank is filled in.
  mData[0] = ch;
}

void Path::RequireStyle(PathStyle::Type style) const {
  if (mStyle != style) {
    ZEL_THROW(ExCode::InvalidPathOperation, boost::format("Invalid operation for this style (%1%) path/style: %2%") %
                                                static_cast<int>(mStyle) % mData);
  }
}

// Only separator characters change, so a drive letter survives: "C:\x" converted to Unix is
// "C:/x", which has no root there. The conversion may not be reversible, since a backslash inside
// a Unix name counts as a separator once the path is Windows style. Between Unix and Storage the
// text stays the same.
Path Path::ConvertStyle(PathStyle::Type style) const {
  if (style == mStyle) {
    return *this;
  }
  Path result(mData, style);
  string::ReplaceAll(result.mData, mSeparator, result.mSeparator);
  return result;
}

Path Path::ToOsStyle() const {
  return ConvertStyle(RunningOsStyle());
}

bool Path::IsAncestorOf(const Path& checkme) const {
  return IsAncestorOf(checkme, false);
}

bool Path::IsEquivalentAncestorOf(const Path& checkme) const {
  return IsAncestorOf(checkme, true);
}

bool Path::MayBeAncestorOf(const Path& checkme) const {
  // Folding case can make differing texts equal, so a byte prefix can rule nothing out for
  // case-insensitive paths.
  if (!mCaseSensitive || !checkme.mCaseSensitive || mStyle != checkme.mStyle) {
    return true;
  }
  // A parent is its child's text cut at a separator, and the candidate loses at most a trailing separator.
  std::string_view own(mData);
  if (!IsRoot() && HasTrailingSeparator()) {
    own.remove_suffix(1);
  }
  // A prefix need not end at a separator: "/a/b" passes for "/a/bc" too, and the climb in
  // IsAncestorOf then rejects it.
  return std::string_view(checkme.mData).starts_with(own);
}

bool Path::IsAncestorOf(const Path& checkme, bool equivalent) const {
  ZEL_ASSERT_EQ(mStyle, checkme.mStyle);
  // A walk asks this of every entry, and nearly every answer is no: the texts tell most of them.
  if (!equivalent && !MayBeAncestorOf(checkme)) {
    return false;
  }
  Path ancestor(*this);
  Path candidate = checkme.ConvertStyle(mStyle);
  if (!ancestor.IsRoot()) {
    // Parents come back without a trailing separator unless they are roots, so an ancestor given
    // as "/a/" would never equal the "/a" reached by climbing.
    ancestor.RemoveTrailingSeparator();
  }
  if (!candidate.IsRoot()) {
    candidate.RemoveTrailingSeparator();
  }
  // Roots, empty texts and bare names have no parent and get false here, even when compared with
  // themselves.
  if (!candidate.HasParent()) {
    return false;
  }
  const auto same = [&ancestor, equivalent](const Path& other) {
    return equivalent ? ancestor.IsEquivalentTo(other) : ancestor == other;
  };
  if (same(candidate)) {
    return true;
  }
  // Every parent is a proper prefix of its child, so the climb ends.
  for (Path parent = candidate.GetParent(); !parent.IsEmpty(); parent = parent.GetParent()) {
    if (same(parent)) {
      return true;
    }
  }
  return false;
}

// On a case-sensitive volume a name is its bytes: a composed and a decomposed spelling of one name are two
// entries, so only a case-insensitive comparison, which folds case, also takes canonically equivalent texts as
// equal.
bool Path::operator==(const Path& other) const {
  if (mCaseSensitive && other.mCaseSensitive) {
    return mData == other.mData;
  }
  return unicode::Compare(mData, other.mData, false) == 0;
}

bool Path::IsEquivalentTo(const Path& other) const {
  // For two case-sensitive paths this still accepts a composed and a decomposed spelling as equal,
  // which operator== refuses, but keeps "A" and "a" apart.
  return unicode::Compare(mData, other.mData, mCaseSensitive && other.mCaseSensitive) == 0;
}

bool Path::operator==(const char* utf8) const {
  const char* text = utf8 != nullptr ? utf8 : "";
  if (mCaseSensitive) {
    return mData == text;
  }
  return unicode::Compare(mData, std::string(text), false) == 0;
}

bool Path::operator==(const wchar_t* text) const {
  const std::wstring other(text != nullptr ? text : L"");
  if (mCaseSensitive) {
    // The stored text is converted for this comparison, so invalid UTF-8 in it can throw here,
    // while the UTF-8 overload compares the bytes directly.
    return ToWideString() == other;
  }
  return unicode::Compare(ToWideString(), other, false) == 0;
}

// The overloads with the text on the left forward to the members, so the path's own case flag
// decides whichever side it stands on.
bool operator==(const std::string& utf8, const Path& path) {
  return path == utf8.c_str();
}

bool operator==(const char* utf8, const Path& path) {
  return path == utf8;
}

bool operator==(const std::wstring& text, const Path& path) {
  return path == text.c_str();
}

bool operator==(const wchar_t* text, const Path& path) {
  return path == text;
}

std::ostream& operator<<(std::ostream& out, const Path& path) {
  return out << path.GetText();
}

std::size_t hash_value(const Path& path) {
  std::string text = path.GetText();
  if (!path.IsCaseSensitive()) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  }
  const std::size_t caseBit = path.IsCaseSensitive() ? 0 : 1;
  const std::size_t styleBits = static_cast<std::size_t>(path.GetStyle()) << 1;
  // The case flag takes bit 0 and the style the bits above it, so the text's hash is combined with
  // 0 for Unix, 3 for Windows and 4 for Storage.
  return caseBit ^ styleBits ^ std::hash<std::string>()(text);
}

Path Absolute(const Path& base, const Path& working) {
  // This comes before the style check, so a rooted base is returned even when the styles differ. A
  // Windows "\x" counts as rooted and is not given the working directory's drive.
  if (base.HasRoot()) {
    return base;
  }
  if (base.GetStyle() != working.GetStyle()) {
    ZEL_THROW(ExCode::InvalidItem,
              boost::format("Base and working dirs have differing styles {base=%1%, base_style=%2%, working=%3%, "
                            "working_style=%4%}") %
                  base % static_cast<int>(base.GetStyle()) % working % static_cast<int>(working.GetStyle()));
  }
  if (working.HasRoot()) {
    // With base "x/y" and working "/w" the result is "/w/x/y"; an empty base gives working itself.
    return working / base;
  }
  ZEL_THROW(
      ExCode::InvalidItem,
      boost::format("Cannot determine absolute path if no root dir in base or working dir {base=%1%, working=%2%}") %
          base % working);
}

namespace string {

// Works byte by byte. Path passes only separators, which are ASCII and never occur inside a
// multi-byte UTF-8 sequence, so other characters stay whole.
void ReplaceAll(std::string& text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
}

}  // namespace string
}  // namespace zel
