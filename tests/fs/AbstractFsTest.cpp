/*
 * Exercises the base-class behaviour of AbstractFs through MemoryFs, an in-memory file system that
 * logs its primitive calls in `calls` and keeps its files in `entries`. Tests fill `entries`, run
 * one operation, then compare the result or error together with the logged calls, so they pin how
 * the work is done as well as its outcome. The log grows across a whole test, so a test either
 * clears it before an exact comparison or counts cumulatively. Covered are unsupported operations,
 * folder creation, stat-based queries, MD5 handling, size caps, text transfers, capability masks
 * and the master key.
 */
#include "fs/AbstractFs.h"

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "fs/MemoryFs.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace zel {
namespace {

using test::MemoryFs;

// The MD5 of the three bytes "abc" in lower-case hex. It serves both as a checksum passed in and
// as the digest the code must compute, so tests relying on it must keep "abc" as their content.
constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

std::vector<std::string> CallsStartingWith(const MemoryFs& fs, const std::string& prefix) {
  std::vector<std::string> result;
  for (const std::string& call : fs.calls) {
    // rfind with start position 0 can match only at the front, so a prefix occurring later in an
    // entry, for example inside a path, does not count.
    if (call.rfind(prefix, 0) == 0) {
      result.push_back(call);
    }
  }
  return result;
}

TEST(AbstractFsTest, UnsupportedDefaultsNameTheOperation) {
  MemoryFs fs;
  std::vector<std::int64_t> versions;
  // Each label is compared with both the function and the location of the last stack frame, so
  // renaming an operation or moving its throw into a helper breaks its row.
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"zel::AbstractFs::RemoveExpiredVersions", [&] { fs.RemoveExpiredVersions(); }},
      {"zel::AbstractFs::CheckIntegrity", [&] { fs.CheckIntegrity(); }},
      {"zel::AbstractFs::AutoRepair", [&] { fs.AutoRepair(); }},
      {"zel::AbstractFs::Optimize", [&] { fs.Optimize(); }},
      {"zel::AbstractFs::BeginTransaction", [&] { fs.BeginTransaction(); }},
      {"zel::AbstractFs::RollbackTransaction", [&] { fs.RollbackTransaction(); }},
      {"zel::AbstractFs::CommitTransaction", [&] { fs.CommitTransaction(); }},
      {"zel::AbstractFs::SetWorkingDate", [&] { fs.SetWorkingDate(0); }},
      {"zel::AbstractFs::GetVersions", [&] { fs.GetVersions(versions); }},
      {"zel::AbstractFs::SetAttributes", [&] { fs.SetAttributes(Path("/x"), BasicFileAttributes()); }},
      {"zel::AbstractFs::CreateSymlink", [&] { fs.CreateSymlink(Path("/l"), Path("/t"), true); }},
      {"zel::AbstractFs::CreateJunction", [&] { fs.CreateJunction(Path("/l"), Path("/t")); }},
      {"zel::AbstractFs::GetLinkTarget", [&] { fs.GetLinkTarget(Path("/l")); }},
      {"zel::AbstractFs::IsFolderAccessible", [&] { fs.IsFolderAccessible(Path("/")); }},
      // A look and then an open would replace an entry made between the two: nothing is looked at or opened.
      {"zel::AbstractFs::CreateAt",
       [&] { fs.CreateAt(AbstractFs::kNoFolder, Path("/new"), AccessMode::WritePrivate); }},
  };
  for (const auto& [name, action] : rows) {
    SCOPED_TRACE(name);
    const Exception e = test::ThrownError(action);
    EXPECT_EQ(e.GetErrorCode(), ExCode::NotSupported);
    EXPECT_EQ(e.GetDescription(), "");
    EXPECT_EQ(e.GetStackTrace().back()->mFunction, name);
    EXPECT_EQ(e.GetStackTrace().back()->mLocation, name);
  }
  // Checked once after all rows: none of the refused operations may have reached a logged
  // primitive first.
  EXPECT_TRUE(fs.calls.empty());
}

TEST(AbstractFsTest, MakeDirsCreatesOnlyTheMissingLevelsTopDown) {
  MemoryFs fs(Path("/work"));
  fs.entries["/"].directory = true;
  fs.entries["/a"].directory = true;
  fs.entries["/work"].directory = true;

  fs.MakeDirs(Path("/a"));
  // "/a" already exists, so nothing is created. The log is not cleared afterwards, which means the
  // next comparison also covers this call.
  EXPECT_TRUE(CallsStartingWith(fs, "MakeDir").empty());

  fs.MakeDirs(Path("/a/b/c"));
  EXPECT_EQ(CallsStartingWith(fs, "MakeDir"), (std::vector<std::string>{"MakeDir /a/b", "MakeDir /a/b/c"}));

  // Without this, the two folders created above would still be in the list compared below.
  fs.calls.clear();
  // A relative path is resolved against the working directory "/work", which exists, so creation
  // starts at "/work/rel".
  fs.MakeDirs(Path("rel/sub"));
  EXPECT_EQ(CallsStartingWith(fs, "MakeDir"), (std::vector<std::string>{"MakeDir /work/rel", "MakeDir /work/rel/sub"}));

  // Nothing exists at all: every level down from below the root.
  MemoryFs empty(Path("/w"));
  empty.MakeDirs(Path("/x/y"));
  EXPECT_EQ(CallsStartingWith(empty, "MakeDir"), (std::vector<std::string>{"MakeDir /x", "MakeDir /x/y"}));
}

TEST(AbstractFsTest, ExistenceHelpersAskStatOnly) {
  MemoryFs fs;
  EXPECT_FALSE(fs.DeleteIfExists(Path("/missing")));
  // The whole log is compared, which proves that a missing file costs one Stat and no Delete
  // attempt.
  EXPECT_EQ(fs.calls, std::vector<std::string>{"Stat /missing"});
  // A missing file has size 0 rather than raising an error, so callers cannot tell it from an
  // empty file by size alone.
  EXPECT_EQ(fs.GetFileSize(Path("/missing")), 0u);
  EXPECT_FALSE(fs.IsSymlink(Path("/missing")));
  EXPECT_FALSE(fs.IsDirectory(Path("/missing")));
  EXPECT_FALSE(fs.Exists(Path("/missing")));

  fs.entries["/f"].data = "abc";
  fs.entries["/d"].directory = true;
  EXPECT_EQ(fs.GetFileSize(Path("/f")), 3u);
  EXPECT_TRUE(fs.IsDirectory(Path("/d")));
  EXPECT_FALSE(fs.IsDirectory(Path("/f")));
  fs.calls.clear();
  EXPECT_TRUE(fs.DeleteIfExists(Path("/f")));
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"Stat /f", "Delete /f"}));
}

// The second argument decides what happens without a usable stored hash: true refuses with
// NotSupported, false reads the file and computes the digest. Lengths 31 and 33 bracket the
// accepted 32.
TEST(AbstractFsTest, Md5AttrPrefersAStoredHashOfExactly32Characters) {
  MemoryFs fs;
  const std::string stored(32, 'e');
  fs.entries["/stored"] = {false, "abc", stored, std::nullopt};
  fs.entries["/short"] = {false, "abc", std::string(31, 'e'), std::nullopt};
  fs.entries["/long"] = {false, "abc", std::string(33, 'e'), std::nullopt};
  fs.entries["/dir"].directory = true;

  EXPECT_EQ(fs.GetMd5Attr(Path("/stored"), true), stored);
  EXPECT_TRUE(CallsStartingWith(fs, "ReadAll").empty());
  EXPECT_EQ(fs.GetMd5Attr(Path("/short"), false), kAbcMd5);
  EXPECT_EQ(fs.GetMd5Attr(Path("/long"), false), kAbcMd5);
  // One read each for "/short" and "/long"; "/stored" added none.
  EXPECT_EQ(CallsStartingWith(fs, "ReadAll").size(), 2u);

  test::ExpectError([&] { fs.GetMd5Attr(Path("/short"), true); }, ExCode::NotSupported, "");
  test::ExpectError([&] { fs.GetMd5Attr(Path("/missing"), false); }, ExCode::FileNotFound, "File not found");
  test::ExpectError([&] { fs.GetMd5Attr(Path("/dir"), false); }, ExCode::IsADirectory,
                    "Attempt to get an MD5 for a directory");
}

TEST(AbstractFsTest, Md5AttrAddsAFrameToAFailedRead) {
  MemoryFs fs;
  fs.entries["/gone"] = {false, "", "", std::nullopt};
  // Makes Stat report 5 bytes although the data is empty.
  fs.entries.at("/gone").reportedSize = 5;
  // Stat sees the file, the read does not: the read's error comes out with one more frame.
  struct Failing : MemoryFs {
    using MemoryFs::ReadAll;
    void ReadAll(const Path&, BinaryStream&) override { ZEL_THROW(ExCode::ReadFailed, std::string("boom")); }
  } failing;
  failing.entries = fs.entries;
  const Exception e = test::ThrownError([&] { failing.GetMd5Attr(Path("/gone"), false); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::ReadFailed);
  // The outer code becomes Rethrown while the originating code keeps the cause, so callers looking
  // for the reason must ask for the latter. The two frames are the throw and the rethrow.
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(e.GetStackTrace().size(), 2u);
}

TEST(AbstractFsTest, Md5ChecksAreExactAndHappenAfterTheTransfer) {
  MemoryFs fs;
  fs.entries["/f"].data = "abc";
  {
    MemoryBuffer buffer(512, 1024, false);
    MemoryStream out(buffer);
    fs.ReadAll(Path("/f"), out, kAbcMd5);
    EXPECT_EQ(out.GetLength(), 3u);
  }
  {
    MemoryBuffer buffer(512, 1024, false);
    MemoryStream out(buffer);
    // The same digest in upper case is refused: the comparison is by characters, not by hex value.
    const std::string upper = "900150983CD24FB0D6963F7D28E17F72";
    test::ExpectError([&] { fs.ReadAll(Path("/f"), out, upper); }, ExCode::IntegrityCheck,
                      "Expected MD5 does not match streamed data {expected=" + upper + ", streamed=" + kAbcMd5 + "}");
    // The three bytes are already in the output when the check fails, so a caller must discard
    // them itself.
    EXPECT_EQ(out.GetLength(), 3u);
  }
  {
    MemoryBuffer buffer("abc", true, false);
    MemoryStream in(buffer);
    fs.WriteAll(Path("/g"), in, kAbcMd5);
    EXPECT_EQ(fs.entries.at("/g").data, "abc");
    EXPECT_EQ(CallsStartingWith(fs, "WriteAll"), std::vector<std::string>{"WriteAll /g"});
  }
  {
    MemoryBuffer buffer("abcd", true, false);
    MemoryStream in(buffer);
    const std::string wrong(32, '0');
    test::ExpectError([&] { fs.WriteAll(Path("/h"), in, wrong); }, ExCode::IntegrityCheck,
                      "Provided MD5 does not match streamed data {provided=" + wrong +
                          ", streamed=e2fc714c4727ee9395f324cd2e7f331f}");
    // The failed check does not undo the write: "/h" keeps the mismatching content.
    EXPECT_EQ(fs.entries.at("/h").data, "abcd");
  }
}

TEST(AbstractFsTest, WholeFileIntoABufferIsCappedByItsMaximum) {
  MemoryFs fs;
  fs.entries["/f"].data = std::string(1000, 'x');
  {
    // The second argument is the buffer's maximum. A file of 1000 bytes just fits in 1000, and is
    // refused below with a maximum of 999.
    MemoryBuffer exact(512, 1000, true);
    fs.ReadAll(Path("/f"), exact);
    EXPECT_TRUE(exact.IsLocked());
    EXPECT_EQ(exact.GetLockedSize(), 1000u);
  }
  {
    MemoryBuffer small(512, 999, true);
    const Exception e = test::ThrownError([&] { fs.ReadAll(Path("/f"), small); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::AssertFailed);
    // The description is the text of the asserted expression, so rewording that expression changes
    // what this test expects.
    EXPECT_EQ(e.GetDescription(), "GetFileSize(sourcePath)");
  }
  // The one read belongs to the exact fit; the small buffer was refused on size before any
  // transfer.
  EXPECT_EQ(CallsStartingWith(fs, "ReadAll").size(), 1u);

  // The text form: 200 MiB exactly is allowed, one byte more is refused before any byte is read.
  fs.entries["/big"].reportedSize = AbstractFs::kMaxWholeFileSize + 1;
  std::string text = "old";
  test::ExpectError([&] { fs.ReadAll(Path("/big"), text); }, ExCode::AssertFailed, "GetFileSize(sourcePath)");
  EXPECT_EQ(CallsStartingWith(fs, "ReadAll").size(), 1u);
  fs.entries["/big"].reportedSize = AbstractFs::kMaxWholeFileSize;
  fs.entries["/big"].data = "small really";
  fs.ReadAll(Path("/big"), text);
  // The 12 bytes actually read replace "old", and the result's length follows the data, not the
  // reported size.
  EXPECT_EQ(text, "small really");
}

TEST(AbstractFsTest, TextFormsGoThroughTheStreamPrimitives) {
  MemoryFs fs;
  // The explicit length 11 (5 + 1 + 5) is needed because a string built from the literal alone
  // would stop at the embedded zero byte.
  fs.WriteAll(Path("/t"), std::string("hello\0world", 11));
  EXPECT_EQ(fs.entries.at("/t").data, std::string("hello\0world", 11));
  EXPECT_EQ(CallsStartingWith(fs, "WriteAll"), std::vector<std::string>{"WriteAll /t"});
  std::string back;
  fs.ReadAll(Path("/t"), back);
  EXPECT_EQ(back, std::string("hello\0world", 11));
  fs.WriteAll(Path("/empty"), std::string());
  // `back` still holds the previous 11 bytes here, so this also shows that reading an empty file
  // clears the target.
  fs.ReadAll(Path("/empty"), back);
  EXPECT_EQ(back, "");
}

TEST(AbstractFsTest, SmallQueries) {
  MemoryFs fs(Path("/work"));
  EXPECT_EQ(fs.GetFileSystemLabel(), "label");
  EXPECT_EQ(fs.calls, std::vector<std::string>{"GetFileSystemLabel "});
  // "/anything" has no entry: the answer follows from the flag, not from the file system's
  // content.
  EXPECT_EQ(fs.GetMimeType(Path("/anything"), true), "application/x-directory");
  EXPECT_EQ(fs.GetMimeType(Path("/anything"), false), "application/x-file");
  EXPECT_EQ(fs.GetPathStyle(), PathStyle::Unix);
  EXPECT_EQ(MemoryFs(Path("C:\\w", PathStyle::Windows)).GetPathStyle(), PathStyle::Windows);
  EXPECT_EQ(fs.GetWorkingDirectory(), Path("/work"));

  fs.capabilities = 0xC08B;
  // All requested bits must be present: 0xC08B contains both 0x8000 and 0x0001 but not 0x0010. A
  // request for 0 asks for nothing and therefore succeeds.
  EXPECT_TRUE(fs.HasCapabilities(0x8001));
  EXPECT_FALSE(fs.HasCapabilities(0x0010));
  EXPECT_TRUE(fs.HasCapabilities(0));
  EXPECT_EQ(fs.GetAttributeMask(), 0x1BF0u);
  EXPECT_EQ(AbstractFs::ToAttributeMask(0x1100), 0x0780u);
}

TEST(AbstractFsTest, MasterKeyStartsInvalidAndIsReplaced) {
  // The subclass exists to read mMasterKey, exposing its validity to the test before and after
  // SetMasterKey.
  struct KeyedFs : MemoryFs {
    bool HasKey() const { return mMasterKey.IsValid(); }
  } fs;
  EXPECT_FALSE(fs.HasKey());
  fs.SetMasterKey(MasterKey(true));
  EXPECT_TRUE(fs.HasKey());
}

}  // namespace
}  // namespace zel
