/*
 * Holds one listing row whose attributes live in a map, with a flat text derived from it. The
 * typed setters format numbers as decimal text and end in SetAttribute, which rebuilds the flat
 * text; the typed getters fetch the value through GetAttribute and parse it on each call.
 * Accessors for named attributes, such as the times, only fix the key. Equality looks at the flat
 * text and not at the map, so a change to the map must be followed by RebuildAttributeText.
 */
#include "fs/DirectoryEntry.h"

#include "foundation/Hexadecimal.h"

#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zel {
namespace {

constexpr std::string_view kArchivePrefix = "ARCHIVE";
constexpr std::string_view kCompanionArchivePrefix = "._ARCHIVE";
constexpr const char* kCompanionPrefix = "._";

// Building a std::string from a null pointer is undefined, so null is turned into empty text here.
std::string Text(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

// Whatever stands between the prefix and the first dash is dropped, and later dashes stay:
// ARCHIVE7-a-b.txt gives a-b.txt, and ._ARCHIVE7-a-b.txt gives ._a-b.txt. A name that ends at its
// first dash succeeds with an empty result, or with ._ alone for a companion.
bool ParseArchiveName(const char* name, std::string& out) {
  const std::string_view text = name != nullptr ? std::string_view(name) : std::string_view();
  const bool companion = text.starts_with(kCompanionArchivePrefix);
  if (!companion && !text.starts_with(kArchivePrefix)) {
    return false;
  }
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return false;
  }
  out = std::string(text.substr(dash + 1));
  if (companion) {
    out = kCompanionPrefix + out;
  }
  return true;
}

DirectoryEntry::DirectoryEntry() = default;

// The base entry is constructed before mName exists, so the name is converted separately for each
// of them.
DirectoryEntry::DirectoryEntry(const char* name, bool isDirectory, std::uint64_t size, std::int64_t lastModified,
                               int value)
    : boost::filesystem::directory_entry(boost::filesystem::path(Text(name))),
      mName(Text(name)),
      mIsDirectory(isDirectory),
      mSize(size),
      mValue(value),
      mLastModified(lastModified) {}

DirectoryEntry::~DirectoryEntry() = default;

void DirectoryEntry::SetName(const char* name) {
  mName = Text(name);
  assign(boost::filesystem::path(mName));
}

void DirectoryEntry::SetAltName(const char* text) {
  mAltName = Text(text);
}

std::string DirectoryEntry::GetDisplayName() const {
  std::string display;
  return ParseArchiveName(mName.c_str(), display) ? display : mName;
}

DirectoryEntryPtr DirectoryEntry::Clone() const {
  // The attribute map travels with its text: a clone whose text listed attributes its getters could not find
  // would drop them all at its first change.
  return boost::make_shared<DirectoryEntry>(*this);
}

// An existing value is overwritten. Each call rebuilds the whole text, so its cost grows with the
// number and length of all attributes.
void DirectoryEntry::SetAttribute(const std::string& key, const std::string& value) {
  mAttributes[key] = value;
  RebuildAttributeText();
}

void DirectoryEntry::SetIntAttribute(const std::string& key, int value) {
  SetAttribute(key, std::to_string(value));
}

void DirectoryEntry::SetUIntAttribute(const std::string& key, unsigned int value) {
  SetAttribute(key, std::to_string(value));
}

void DirectoryEntry::SetUInt64Attribute(const std::string& key, std::uint64_t value) {
  SetAttribute(key, std::to_string(value));
}

// Null means the key is absent; a key stored with an empty value gives a pointer to empty text
// instead.
const char* DirectoryEntry::GetAttribute(const std::string& key) const {
  const auto it = mAttributes.find(key);
  return it != mAttributes.end() ? it->second.c_str() : nullptr;
}

// The default covers an absent key only: a stored abc reads as 0, and 12x reads as 12.
int DirectoryEntry::GetIntAttribute(const std::string& key, int defaultValue) const {
  const char* text = GetAttribute(key);
  return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : defaultValue;
}

unsigned int DirectoryEntry::GetUIntAttribute(const std::string& key, unsigned int defaultValue) const {
  const char* text = GetAttribute(key);
  return text != nullptr ? static_cast<unsigned int>(std::strtoul(text, nullptr, 10)) : defaultValue;
}

std::uint64_t DirectoryEntry::GetUInt64Attribute(const std::string& key, std::uint64_t defaultValue) const {
  const char* text = GetAttribute(key);
  // The whole text has to convert, so 12x throws here where GetIntAttribute would answer 12.
  return text != nullptr ? boost::lexical_cast<std::uint64_t>(text) : defaultValue;
}

bool DirectoryEntry::RemoveAttribute(const std::string& key) {
  // A missing key leaves the map unchanged, so the text is still right and needs no rebuild.
  if (mAttributes.erase(key) == 0) {
    return false;
  }
  RebuildAttributeText();
  return true;
}

void DirectoryEntry::SetCtime(std::uint64_t ctime) {
  SetUInt64Attribute("ctime", ctime);
}

std::uint64_t DirectoryEntry::GetCtime(std::uint64_t defaultValue) const {
  return GetUInt64Attribute("ctime", defaultValue);
}

void DirectoryEntry::SetMtime(std::uint64_t mtime) {
  SetUInt64Attribute("mtime", mtime);
}

std::uint64_t DirectoryEntry::GetMtime(std::uint64_t defaultValue) const {
  return GetUInt64Attribute("mtime", defaultValue);
}

void DirectoryEntry::SetBtime(std::uint64_t btime) {
  SetUInt64Attribute("btime", btime);
}

std::uint64_t DirectoryEntry::GetBtime(std::uint64_t defaultValue) const {
  return GetUInt64Attribute("btime", defaultValue);
}

void DirectoryEntry::SetMd5(const std::string& md5) {
  SetAttribute("md5", md5);
}

const char* DirectoryEntry::GetMd5() const {
  return GetAttribute("md5");
}

void DirectoryEntry::SetWattr(std::uint32_t wattr) {
  SetUIntAttribute("wattr", wattr);
}

std::uint32_t DirectoryEntry::GetWattr(std::uint32_t defaultValue) const {
  return GetUIntAttribute("wattr", defaultValue);
}

// The alphabet with + and / has no dash, so with a pad such as = the stored value cannot contain
// the attribute separator, whatever bytes mattr holds.
void DirectoryEntry::SetMattr(const std::string& mattr, char pad) {
  SetAttribute("mattr", string::Base64Encode(mattr, pad, '+', '/'));
}

// The default is returned as given, without decoding, so callers pass it in plain form.
std::string DirectoryEntry::GetMattr(const std::string& defaultValue) const {
  const char* text = GetAttribute("mattr");
  return text != nullptr ? string::Base64Decode(text) : defaultValue;
}

bool DirectoryEntry::IsVersionArchive() const {
  return mName == kVersionArchive;
}

bool DirectoryEntry::IsInVersionArchive() const {
  return std::string_view(mName).starts_with(kVersionArchive);
}

bool DirectoryEntry::IsPublicFileSharing() const {
  return mName == kPublicFileSharing;
}

// Attributes are compared through their text; it follows key order, so the order in which they
// were set makes no difference. The base entry's path is not compared, since the constructor and
// SetName derive it from mName.
bool DirectoryEntry::operator==(const DirectoryEntry& other) const {
  return mName == other.mName && mAltName == other.mAltName && mIsDirectory == other.mIsDirectory &&
         mSize == other.mSize && mValue == other.mValue && mLastModified == other.mLastModified &&
         mAttributeText == other.mAttributeText && mHasCompanion == other.mHasCompanion;
}

// The attributes a=1 and b=2 give a--+--1--+--b--+--2--+--, with a separator after the last value
// too. Starting from an empty text keeps removed or replaced values from lingering.
void DirectoryEntry::RebuildAttributeText() {
  mAttributeText.clear();
  for (const auto& [key, value] : mAttributes) {
    mAttributeText += key;
    mAttributeText += kAttributeSeparator;
    mAttributeText += value;
    mAttributeText += kAttributeSeparator;
  }
}

}  // namespace zel
