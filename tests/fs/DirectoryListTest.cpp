// Directory entries of snapshot listings: display names of archived versions, named attributes and their text,
// equality, and the list with its companion folding.

#include "fs/DirectoryList.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zel {
namespace {

// The rows spell out the parsing rule: the name must start with "ARCHIVE" in capitals, or with
// "._" and then "ARCHIVE", and a "-" must follow somewhere. The text from "ARCHIVE" through the
// first "-" is dropped while a leading "._" stays, so "._ARCHIVE-x-notes.txt" becomes
// "._x-notes.txt". "ARCHIVE20190101-" parses to an empty name, which is a success and not a
// failure.
TEST(DirectoryEntryTest, ArchivedNamesDisplayWithoutTheirPrefix) {
  const struct {
    const char* name;
    bool parsed;
    const char* display;
  } rows[] = {
      {"ARCHIVE-notes.txt", true, "notes.txt"},
      {"ARCHIVE-2019-report.doc", true, "2019-report.doc"},  // only the first "-" counts
      {"._ARCHIVE-x-notes.txt", true, "._x-notes.txt"},
      {"ARCHIVE20190101-", true, ""},
      {"ARCHIVEnotes.txt", false, "ARCHIVEnotes.txt"},
      {"xARCHIVE-a", false, "xARCHIVE-a"},
      {"archive-a", false, "archive-a"},
      {"._ARCHIVE", false, "._ARCHIVE"},
      {"", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The sentinel shows that a failed parse leaves the caller's string as it was, which an empty
    // start value could not show.
    std::string out = "untouched";
    EXPECT_EQ(ParseArchiveName(row.name, out), row.parsed);
    EXPECT_EQ(out, row.parsed ? row.display : "untouched");
    // GetDisplayName falls back to the full name when the name does not parse, so display equals
    // name in those rows.
    EXPECT_EQ(DirectoryEntry(row.name, false, 0, 0, 0).GetDisplayName(), row.display);
  }
  std::string out;
  EXPECT_FALSE(ParseArchiveName(nullptr, out));
}

TEST(DirectoryEntryTest, RowsAndSpecialFolders) {
  const DirectoryEntry fresh;
  EXPECT_STREQ(fresh.GetName(), "");
  EXPECT_FALSE(fresh.IsDirectory());
  EXPECT_EQ(fresh.GetSize(), 0u);
  EXPECT_TRUE(fresh.GetAttributeText().empty());

  DirectoryEntry file("a b.txt", false, 123, 1700000000, 7);
  EXPECT_STREQ(file.GetName(), "a b.txt");
  EXPECT_EQ(file.path(), boost::filesystem::path("a b.txt"));
  EXPECT_EQ(file.GetSize(), 123u);
  EXPECT_EQ(file.GetLastModified(), 1700000000);
  EXPECT_EQ(file.GetValue(), 7);
  EXPECT_FALSE(file.HasCompanion());
  // The path follows the current name, so a rename must be visible through path() as well.
  file.SetName("renamed");
  EXPECT_EQ(file.path(), boost::filesystem::path("renamed"));
  EXPECT_STREQ(DirectoryEntry(nullptr, true, 0, 0, 0).GetName(), "");  // a NULL column

  // The archive and sharing flags need the exact folder path, while inArchive also holds for paths
  // below the archive folder. The leading "/" is part of the match, so "~VersionArchive" alone
  // gets no flag.
  const struct {
    const char* name;
    bool archive, inArchive, sharing;
  } rows[] = {
      {"/~VersionArchive", true, true, false},     {"/~VersionArchive/home/a.txt", false, true, false},
      {"/~PublicFileSharing", false, false, true}, {"/~PublicFileSharing/x", false, false, false},
      {"~VersionArchive", false, false, false},    {"/home", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DirectoryEntry entry(row.name, true, 0, 0, 0);
    EXPECT_EQ(entry.IsVersionArchive(), row.archive);
    EXPECT_EQ(entry.IsInVersionArchive(), row.inArchive);
    EXPECT_EQ(entry.IsPublicFileSharing(), row.sharing);
  }
}

TEST(DirectoryEntryTest, NamedAttributesAndTheirText) {
  DirectoryEntry entry("f", false, 1, 2, 0);
  // The argument is the fallback for an absent attribute: 7 comes back until 32 is set.
  EXPECT_EQ(entry.GetWattr(7), 7u);
  EXPECT_EQ(entry.GetMd5(), nullptr);
  entry.SetWattr(32);
  EXPECT_EQ(entry.GetWattr(7), 32u);

  entry.SetMd5("abc");
  entry.SetWattr(1);
  // The text is key, separator, value, separator for each attribute in key order. Setting wattr
  // again replaced 32 with 1, so the key appears once.
  EXPECT_EQ(entry.GetAttributeText(), "md5--+--abc--+--wattr--+--1--+--");
  EXPECT_STREQ(entry.GetMd5(), "abc");

  entry.SetCtime(1);
  // The largest 64-bit unsigned value, 2^64 - 1, would not survive a detour through a signed type.
  entry.SetMtime(18446744073709551615ull);
  entry.SetBtime(3);
  EXPECT_EQ(entry.GetCtime(0), 1u);
  EXPECT_EQ(entry.GetMtime(0), 18446744073709551615ull);
  EXPECT_EQ(entry.GetBtime(0), 3u);
  EXPECT_STREQ(entry.GetAttribute("mtime"), "18446744073709551615");

  entry.SetIntAttribute("signed", -5);
  EXPECT_STREQ(entry.GetAttribute("signed"), "-5");
  EXPECT_EQ(entry.GetIntAttribute("signed", 0), -5);
  // 2^32 - 1 does not fit a 32-bit int, so the unsigned getter has to keep the full range.
  entry.SetUIntAttribute("unsigned", 4294967295u);
  EXPECT_EQ(entry.GetUIntAttribute("unsigned", 0), 4294967295u);
  // Text without digits: the int getters give what strtol makes of it, the uint64 getter refuses.
  entry.SetAttribute("word", "abc");
  // The fallback 9 is for absent attributes only; one that is present but has no digits reads as
  // 0.
  EXPECT_EQ(entry.GetIntAttribute("word", 9), 0);
  EXPECT_EQ(entry.GetUIntAttribute("word", 9), 0u);
  EXPECT_THROW(entry.GetUInt64Attribute("word", 9), boost::bad_lexical_cast);
  EXPECT_EQ(entry.GetUInt64Attribute("absent", 9), 9u);

  // Base64 in the standard alphabet with the caller's pad, decoded on the way back.
  entry.SetMattr("\xfb\xff", '_');
  // The bytes FB FF split into the six-bit groups 62, 63 and 60, the last filled up with two zero
  // bits, which gives "+", "/" and "8". The fourth place is the pad.
  EXPECT_STREQ(entry.GetAttribute("mattr"), "+/8_");
  EXPECT_EQ(entry.GetMattr("none"), "\xfb\xff");
  entry.SetMattr("ab", '=');
  EXPECT_STREQ(entry.GetAttribute("mattr"), "YWI=");
  // Decoding takes no pad argument, yet it gives the bytes back for "_" as well as for "=".
  EXPECT_EQ(entry.GetMattr("none"), "ab");

  EXPECT_TRUE(entry.RemoveAttribute("word"));
  EXPECT_FALSE(entry.RemoveAttribute("word"));
  EXPECT_EQ(entry.GetAttributeText().find("word"), std::string::npos);
  // The loop walks its own copy of the map, so removing a key cannot invalidate the iterator it
  // stands on.
  for (const auto& [key, value] : std::map<std::string, std::string>(entry.GetAttributes())) {
    entry.RemoveAttribute(key);
  }
  // Once the last attribute is gone the text is empty again, with no separator left behind.
  EXPECT_TRUE(entry.GetAttributeText().empty());
}

TEST(DirectoryEntryTest, EqualityComparesEveryCarriedMember) {
  const DirectoryEntry base("f", false, 10, 20, 1);
  EXPECT_EQ(DirectoryEntry("f", false, 10, 20, 1), base);  // two entries from one row

  // Each change makes the entry differ from base in one member, so a comparison that skipped that
  // member would fail under its label. Kind, size, last modified and value are changed by
  // assigning a whole new entry.
  const std::pair<const char*, std::function<void(DirectoryEntry&)>> changes[] = {
      {"name", [](DirectoryEntry& e) { e.SetName("g"); }},
      {"second text", [](DirectoryEntry& e) { e.SetAltName("alt"); }},
      {"kind", [](DirectoryEntry& e) { e = DirectoryEntry("f", true, 10, 20, 1); }},
      {"size", [](DirectoryEntry& e) { e = DirectoryEntry("f", false, 11, 20, 1); }},
      {"last modified", [](DirectoryEntry& e) { e = DirectoryEntry("f", false, 10, 21, 1); }},
      {"value", [](DirectoryEntry& e) { e = DirectoryEntry("f", false, 10, 20, 2); }},
      {"attribute", [](DirectoryEntry& e) { e.SetMd5("x"); }},
      {"companion", [](DirectoryEntry& e) { e.SetHasCompanion(true); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // A fresh copy per row keeps changes from adding up and hiding a member that is not compared.
    DirectoryEntry changed = base;
    change(changed);
    EXPECT_NE(changed, base);
  }

  // The attribute text does not depend on the order in which attributes were set.
  DirectoryEntry first = base;
  // Both orders must give "md5--+--m--+--wattr--+--2--+--".
  first.SetMd5("m");
  first.SetWattr(2);
  DirectoryEntry second = base;
  second.SetWattr(2);
  second.SetMd5("m");
  EXPECT_EQ(first, second);
}

TEST(DirectoryEntryTest, CloneCarriesAttributesWithTheirText) {
  DirectoryEntry entry("f", false, 10, 20, 3);
  entry.SetAltName("alt");
  entry.SetHasCompanion(true);
  entry.SetMd5("m");
  const DirectoryEntryPtr clone = entry.Clone();
  // Compares the entries and not the pointers, so the second text and the companion flag have to
  // be carried over too.
  EXPECT_EQ(*clone, entry);
  EXPECT_STREQ(clone->GetMd5(), "m");
  // A later change keeps what the original carried.
  clone->SetWattr(1);
  // A clone that took over the text but not the attributes behind it would lose md5 when setting
  // wattr renews the text.
  EXPECT_EQ(clone->GetAttributeText(), "md5--+--m--+--wattr--+--1--+--");
  // The original does not see the change, so the two share no attribute state.
  EXPECT_EQ(entry.GetAttributeText(), "md5--+--m--+--");
}

// Collects the keys of the list, which may differ from the entries' own names after SetName.
std::set<std::string> Names(const DirectoryList& list) {
  std::set<std::string> names;
  for (const auto& [key, entry] : list.GetEntries()) {
    names.insert(key);
  }
  return names;
}

TEST(DirectoryListTest, EntriesByNameFirstOneKept) {
  DirectoryList list;
  const DirectoryEntryPtr first = list.AddEntry("b", false, 1, 0, 0);
  list.AddEntry("/home/a", true, 0, 0, 0);
  // Adding a name already held returns the entry in place and ignores the new values, so the size
  // stays 1 and not 2.
  const DirectoryEntryPtr again = list.AddEntry("b", false, 2, 0, 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(list.GetEntry("b")->GetSize(), 1u);
  EXPECT_EQ(list.GetEntry("c"), nullptr);
  EXPECT_EQ(list.GetSize(), 2u);
  // "/" is 0x2F and "b" is 0x62, so the path sorts first although it was added second.
  EXPECT_EQ(list.GetEntries().begin()->first, "/home/a");  // byte order

  // Found by the entry's own name, also after the key no longer matches it.
  list.GetEntry("b")->SetName("renamed");
  EXPECT_EQ(list.FindEntryByName("renamed"), first);
  EXPECT_EQ(list.FindEntryByName("b"), nullptr);

  auto adopted = std::make_unique<DirectoryEntry>("z", false, 5, 0, 0);
  // Taken before the move, since the unique_ptr is null afterwards. The equal address shows that
  // the list keeps the object itself and not a copy.
  const DirectoryEntry* raw = adopted.get();
  EXPECT_EQ(list.AdoptEntry(std::move(adopted)).get(), raw);
  // Adopting follows the same rule as adding: the entry of size 6 is dropped and the one of size 5
  // is returned.
  EXPECT_EQ(list.AdoptEntry(std::make_unique<DirectoryEntry>("z", false, 6, 0, 0))->GetSize(), 5u);
  EXPECT_EQ(list.AdoptEntry(nullptr), nullptr);

  DirectoryList other;
  other.AddEntry("z", false, 7, 0, 0);
  const DirectoryEntryPtr shared = other.AddEntry("y", false, 8, 0, 0);
  // Merge keeps the list's own "z" of size 5 over the other's 7, and takes "y" as the same shared
  // object. The renamed entry still counts under its key "b".
  list.Merge(other);
  EXPECT_EQ(Names(list), (std::set<std::string>{"/home/a", "b", "y", "z"}));
  EXPECT_EQ(list.GetEntry("z")->GetSize(), 5u);
  EXPECT_EQ(list.GetEntry("y"), shared);
}

// A "._" file is folded away only when the name without that prefix is also present and both are
// files; the base is then flagged. In the chain row "._._e" belongs to "._e", which itself belongs
// to "e", so just "e" remains.
TEST(DirectoryListTest, CompanionFilesFoldIntoTheirBaseFile) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, bool>> entries;  // name, is a folder
    std::set<std::string> kept;
    std::set<std::string> flagged;
  };
  const Row rows[] = {
      {"pair", {{"a", false}, {"._a", false}}, {"a"}, {"a"}},
      {"alone", {{"._b", false}}, {"._b"}, {}},
      {"companion folder", {{"c", false}, {"._c", true}}, {"c", "._c"}, {}},
      {"base folder", {{"d", true}, {"._d", false}}, {"d", "._d"}, {}},
      {"chain", {{"e", false}, {"._e", false}, {"._._e", false}}, {"e"}, {"e"}},
      {"bare prefix", {{"._", false}}, {"._"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectoryList list;
    for (const auto& [name, folder] : row.entries) {
      list.AddEntry(name, folder, 0, 0, 0);
    }
    list.FoldCompanionEntries();
    // Checked apart from the flags, so that a companion removed without flagging its base, or
    // flagged without being removed, is noticed.
    EXPECT_EQ(Names(list), row.kept);
    std::set<std::string> flagged;
    for (const auto& [key, entry] : list.GetEntries()) {
      if (entry->HasCompanion()) {
        flagged.insert(key);
      }
    }
    EXPECT_EQ(flagged, row.flagged);
  }
}

}  // namespace
}  // namespace zel
