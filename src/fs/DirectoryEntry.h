#pragma once

// zel::DirectoryEntry: one name in the listing of a folder of a backed-up snapshot, as the vault database's
// listing queries fill it: a folder or a file, its size and modification time, and a free map of named text
// attributes. The base Boost.Filesystem entry holds the path made from the name; its statuses are never
// determined (nothing here looks at the local disk).
//
// Attributes: text values by name, kept in key order. After every change the attribute text is rebuilt from the
// map: key "--+--" value "--+--" for each pair in key order. Named attributes with accessors of their own:
//   "ctime", "mtime", "btime"  uint64, decimal
//   "md5"                       text as given
//   "wattr"                     unsigned 32-bit, decimal
//   "mattr"                     text stored as standard Base64 with a pad character of the caller's choice
//
// Names and texts are null-terminated UTF-8 (what the database hands out); a null pointer counts as the empty
// text. A plain value, not locked: one thread at a time per object.

#include <boost/filesystem/directory.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace zel {

class DirectoryEntry;
using DirectoryEntryPtr = boost::shared_ptr<DirectoryEntry>;

// The display form of a name stored by the version archive: a name starting with "ARCHIVE" or "._ARCHIVE" and
// holding a "-" becomes what follows its first "-" ("._" kept in front for the second prefix). False, with out
// untouched, for any other name.
bool ParseArchiveName(const char* name, std::string& out);

class DirectoryEntry : public boost::filesystem::directory_entry {
 public:
  static constexpr const char* kAttributeSeparator = "--+--";
  static constexpr const char* kVersionArchive = "/~VersionArchive";
  static constexpr const char* kPublicFileSharing = "/~PublicFileSharing";

  // Empty name and texts, a file, every number 0, no attributes.
  DirectoryEntry();
  // The row of a listing query: folders (stored path, true, 0, 0, 0), files (name, false, size, mtime, 0).
  DirectoryEntry(const char* name, bool isDirectory, std::uint64_t size, std::int64_t lastModified, int value);
  virtual ~DirectoryEntry();

  DirectoryEntry(const DirectoryEntry&) = default;
  DirectoryEntry& operator=(const DirectoryEntry&) = default;

  const char* GetName() const { return mName.c_str(); }
  // Also replaces the base entry's path.
  void SetName(const char* name);
  // A second text carried beside the name (empty unless set); copied and compared like the name.
  const char* GetAltName() const { return mAltName.c_str(); }
  void SetAltName(const char* text);
  // The name without the version archive's prefix (ParseArchiveName), else the name.
  std::string GetDisplayName() const;

  bool IsDirectory() const { return mIsDirectory; }
  std::uint64_t GetSize() const { return mSize; }
  std::int64_t GetLastModified() const { return mLastModified; }
  int GetValue() const { return mValue; }
  // A "._" companion file of this entry was folded into it (zel::DirectoryList::FoldCompanionEntries).
  bool HasCompanion() const { return mHasCompanion; }
  void SetHasCompanion(bool hasCompanion) { mHasCompanion = hasCompanion; }
  const std::string& GetAttributeText() const { return mAttributeText; }

  // A new entry with the same name, texts, numbers, flags and attributes.
  DirectoryEntryPtr Clone() const;

  // Attributes by name. The text getter answers null when the attribute is absent (the pointer lives until the
  // next change of this entry). The int and unsigned getters read the text as strtol / strtoul in base 10 do
  // (0 for text without digits); the uint64 getter throws boost::bad_lexical_cast for text that is no number.
  void SetAttribute(const std::string& key, const std::string& value);
  void SetIntAttribute(const std::string& key, int value);
  void SetUIntAttribute(const std::string& key, unsigned int value);
  void SetUInt64Attribute(const std::string& key, std::uint64_t value);
  const char* GetAttribute(const std::string& key) const;
  int GetIntAttribute(const std::string& key, int defaultValue) const;
  unsigned int GetUIntAttribute(const std::string& key, unsigned int defaultValue) const;
  std::uint64_t GetUInt64Attribute(const std::string& key, std::uint64_t defaultValue) const;
  // True when the key was present.
  bool RemoveAttribute(const std::string& key);
  const std::map<std::string, std::string>& GetAttributes() const { return mAttributes; }

  void SetCtime(std::uint64_t ctime);
  std::uint64_t GetCtime(std::uint64_t defaultValue) const;
  void SetMtime(std::uint64_t mtime);
  std::uint64_t GetMtime(std::uint64_t defaultValue) const;
  void SetBtime(std::uint64_t btime);
  std::uint64_t GetBtime(std::uint64_t defaultValue) const;
  void SetMd5(const std::string& md5);
  const char* GetMd5() const;
  void SetWattr(std::uint32_t wattr);
  std::uint32_t GetWattr(std::uint32_t defaultValue) const;
  // Stored as Base64 of the text (standard alphabet, the given pad character); read back decoded.
  void SetMattr(const std::string& mattr, char pad);
  std::string GetMattr(const std::string& defaultValue) const;

  // The version archive's own folder, an entry inside it, and the public file-sharing folder.
  bool IsVersionArchive() const;
  bool IsInVersionArchive() const;
  bool IsPublicFileSharing() const;

  // Name, second text, directory flag, size, value, last modified, attribute text and companion flag equal.
  bool operator==(const DirectoryEntry& other) const;
  bool operator!=(const DirectoryEntry& other) const { return !(*this == other); }

 private:
  void RebuildAttributeText();

  std::string mName;
  std::string mAltName;
  bool mIsDirectory = false;
  std::uint64_t mSize = 0;
  int mValue = 0;
  std::int64_t mLastModified = 0;
  std::string mAttributeText;
  bool mHasCompanion = false;
  std::map<std::string, std::string> mAttributes;
};

}  // namespace zel
