#pragma once

// The conformance suite of zel::AbstractFs: what every file system of the agent (the local one, the chroot view,
// the object store) must do alike, as a typed, parameterised GoogleTest suite. A test binary runs it against its
// implementations by including this header in exactly one source file and instantiating it:
//
//   struct MyFactory {
//     MyFactory();                          // a fresh, empty place for one test (a temporary folder, a container)
//     zel::Path Root() const;               // that place, as the file system names it
//     boost::shared_ptr<zel::AbstractFs> Create();  // a file system whose working directory is Root()
//   };
//   namespace zel::test {
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, AbstractFsConformance, ::testing::Types<MyFactory>);
//   }
//
// The factory is built anew for every test and destroyed after it (clean-up is its destructor's). Every test
// works below Root() only. The suite asks nothing of the change operations (rename, copy, delete of missing
// paths, attributes), whose contracts differ per implementation; it uses Delete only on existing files.

#include "crypto/EncryptedData.h"
#include "crypto/MasterKey.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/RawMemoryStream.h"
#include "fs/AbstractFs.h"
#include "fs/TextSink.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace zel::test {

// Bytes that no chunk size divides evenly, with every byte value and some zeros.
inline std::string ConformanceBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 16);
  }
  return bytes;
}

template <typename Factory>
class AbstractFsConformance : public ::testing::Test {
 protected:
  AbstractFsConformance() : mFs(mFactory.Create()) {}

  Path At(const char* relative) const { return mFactory.Root() / relative; }
  AbstractFs& Fs() { return *mFs; }

  void WriteText(const Path& path, const std::string& text) { mFs->WriteAll(path, text); }
  std::string ReadText(const Path& path) {
    std::string text;
    mFs->ReadAll(path, text);
    return text;
  }
  std::set<std::string> ListNames(const Path& folder) {
    std::vector<FileStat> entries;
    mFs->ListDirectory(folder, entries);
    std::set<std::string> names;
    for (const FileStat& entry : entries) {
      names.insert(entry.mPath.GetLeaf());
    }
    EXPECT_EQ(names.size(), entries.size()) << "an entry listed twice";
    return names;
  }

  Factory mFactory;
  AbstractFsPtr mFs;
};

TYPED_TEST_SUITE_P(AbstractFsConformance);

TYPED_TEST_P(AbstractFsConformance, WholeFilesRoundTrip) {
  const std::string binary = ConformanceBytes(1024 * 1024 + 7);
  const struct {
    const char* name;
    std::string content;
  } rows[] = {
      {"empty", ""},
      {"text.txt", "hello"},
      {"with zeros", std::string("a\0b\0\0c", 6)},
      {"large.bin", binary},
      {"n\xC3\xA4me \xE2\x82\xAC.txt", "unicode name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Path path = this->At(row.name);
    this->WriteText(path, row.content);
    EXPECT_EQ(this->ReadText(path), row.content);
    EXPECT_EQ(this->Fs().GetFileSize(path), row.content.size());
  }
  // A rewrite replaces the whole content: nothing of a longer one stays behind.
  this->WriteText(this->At("text.txt"), "hi");
  EXPECT_EQ(this->ReadText(this->At("text.txt")), "hi");
}

TYPED_TEST_P(AbstractFsConformance, StatTellsFilesFoldersAndNothing) {
  FileStat stat;
  EXPECT_FALSE(this->Fs().Stat(this->At("missing"), stat));
  EXPECT_FALSE(this->Fs().Exists(this->At("missing")));
  EXPECT_FALSE(this->Fs().IsDirectory(this->At("missing")));

  this->WriteText(this->At("f.txt"), "12345");
  ASSERT_TRUE(this->Fs().Stat(this->At("f.txt"), stat));
  EXPECT_EQ(stat.mSize, 5u);
  EXPECT_FALSE(stat.mIsDirectory);
  EXPECT_FALSE(stat.mIsSymlink);
  EXPECT_FALSE(stat.mIsEncrypted);
  EXPECT_EQ(stat.mMimeType, "application/x-file");
  EXPECT_EQ(stat.mPath.GetLeaf(), "f.txt");
  EXPECT_EQ(stat.mAttributeMask, this->Fs().GetAttributeMask());

  this->Fs().MakeDirs(this->At("a/b/c"));
  FileStat folder;
  ASSERT_TRUE(this->Fs().Stat(this->At("a/b"), folder));
  EXPECT_TRUE(folder.mIsDirectory);
  EXPECT_EQ(folder.mMimeType, "application/x-directory");
  EXPECT_TRUE(this->Fs().IsDirectory(this->At("a/b/c")));
  this->Fs().MakeDirs(this->At("a/b/c"));  // nothing to do

  // Relative paths are taken from the working directory, which is the root here.
  this->Fs().WriteAll(Path("relative.txt"), std::string("rel"));
  EXPECT_EQ(this->ReadText(this->At("relative.txt")), "rel");
  EXPECT_TRUE(this->Fs().Exists(Path("a/b")));
}

TYPED_TEST_P(AbstractFsConformance, ListingsShowEachEntryOnce) {
  this->Fs().MakeDirs(this->At("folder/sub"));
  this->WriteText(this->At("folder/one.txt"), "1");
  this->WriteText(this->At("folder/two.bin"), "22");
  this->Fs().MakeDirs(this->At("empty"));

  EXPECT_EQ(this->ListNames(this->At("folder")), (std::set<std::string>{"one.txt", "sub", "two.bin"}));
  EXPECT_EQ(this->Fs().GetNumItemsInDirectory(this->At("folder")), 3u);
  EXPECT_TRUE(this->ListNames(this->At("empty")).empty());
  EXPECT_EQ(this->Fs().GetNumItemsInDirectory(this->At("empty")), 0u);

  std::vector<FileStat> entries;
  this->Fs().ListDirectory(this->At("folder"), entries);
  for (const FileStat& entry : entries) {
    SCOPED_TRACE(entry.mPath.ToString());
    EXPECT_EQ(entry.mIsDirectory, entry.mPath.GetLeaf() == "sub");
    EXPECT_EQ(entry.mPath, this->At("folder") / entry.mPath.GetLeaf().c_str());
    if (entry.mPath.GetLeaf() == "two.bin") {
      EXPECT_EQ(entry.mSize, 2u);
    }
  }
  // A listing of a file, or of nothing, fails.
  EXPECT_THROW(this->Fs().ListDirectory(this->At("folder/one.txt"), entries), Exception);
  EXPECT_THROW(this->Fs().ListDirectory(this->At("nowhere"), entries), Exception);
}

TYPED_TEST_P(AbstractFsConformance, StreamingReadsAndWrites) {
  const std::string content = ConformanceBytes(10000);
  const Path path = this->At("stream.bin");
  {
    AbstractFileRefPtr ref = this->Fs().Open(path, AccessMode::Write);
    ASSERT_TRUE(ref->IsOpen());
    this->Fs().Write(ref, content.substr(0, 3000), AbstractFs::kCurrentPosition);
    RawMemoryStream rest(reinterpret_cast<const unsigned char*>(content.data()) + 3000, content.size() - 3000);
    this->Fs().Write(ref, rest, AbstractFs::kCurrentPosition);
    this->Fs().Flush(ref);
    this->Fs().Close(ref);
  }
  AbstractFileRefPtr ref = this->Fs().Open(path, AccessMode::Read);
  EXPECT_EQ(this->Fs().GetFileSize(ref), content.size());
  FileStat stat;
  ASSERT_TRUE(this->Fs().Stat(ref, stat));
  EXPECT_EQ(stat.mSize, content.size());

  TextSink sink;
  EXPECT_EQ(this->Fs().Read(ref, sink.Stream(), 0, AbstractFs::kCurrentPosition), 0u);
  std::uint64_t total = 0;
  for (std::uint64_t piece : {1u, 4095u, 4097u, 5000u}) {
    total += this->Fs().Read(ref, sink.Stream(), piece, AbstractFs::kCurrentPosition);
  }
  EXPECT_EQ(total, content.size());  // the last piece ran into the end
  EXPECT_EQ(this->Fs().Read(ref, sink.Stream(), 100, AbstractFs::kCurrentPosition), 0u);
  EXPECT_EQ(sink.Text(), content);

  TextSink tail;
  EXPECT_EQ(this->Fs().Read(ref, tail.Stream(), 50, 9990), 10u);
  EXPECT_EQ(tail.Text(), content.substr(9990));
  this->Fs().Close(ref);

  EXPECT_FALSE(this->Fs().CreateFileRef(path, AccessMode::Read)->IsOpen());
}

TYPED_TEST_P(AbstractFsConformance, Md5Checks) {
  const Path path = this->At("md5.txt");
  this->WriteText(path, "abc");
  EXPECT_EQ(this->Fs().GetMd5Attr(path, false), "900150983cd24fb0d6963f7d28e17f72");

  TextSink good;
  this->Fs().ReadAll(path, good.Stream(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(good.Text(), "abc");
  TextSink bad;
  ExpectError([&] { this->Fs().ReadAll(path, bad.Stream(), "900150983CD24FB0D6963F7D28E17F72"); },
              ExCode::IntegrityCheck);

  MemoryBuffer data("abcd", true, false);
  MemoryStream source(data);
  this->Fs().WriteAll(this->At("checked.txt"), source, "e2fc714c4727ee9395f324cd2e7f331f");
  EXPECT_EQ(this->ReadText(this->At("checked.txt")), "abcd");
}

TYPED_TEST_P(AbstractFsConformance, EncryptedWholeFilesReadBackAsPlaintext) {
  const MasterKey key(true);
  this->Fs().SetMasterKey(key);
  const std::string plaintext = ConformanceBytes(70000);
  MemoryBuffer source(plaintext.data(), plaintext.size(), true, AbstractFs::kMaxWholeFileSize, true);
  MemoryBuffer item(512, AbstractFs::kMaxWholeFileSize, true);
  crypto::Encrypt(source, plaintext.size(), 0, key.Get().Get(), item, true);
  MemoryStream itemStream(item);

  const Path path = this->At("sealed/archive.gz");
  this->Fs().WriteAll(path, itemStream, true);
  FileStat stat;
  ASSERT_TRUE(this->Fs().Stat(path, stat));
  EXPECT_TRUE(stat.mIsEncrypted);
  EXPECT_EQ(stat.mSize, item.GetLockedSize());
  EXPECT_EQ(this->ReadText(path), plaintext);

  // Written again as plain, it reads back as written.
  this->WriteText(path, "plain now");
  EXPECT_EQ(this->ReadText(path), "plain now");
  ASSERT_TRUE(this->Fs().Stat(path, stat));
  EXPECT_FALSE(stat.mIsEncrypted);
}

TYPED_TEST_P(AbstractFsConformance, DeleteIfExists) {
  this->WriteText(this->At("doomed.txt"), "x");
  EXPECT_TRUE(this->Fs().DeleteIfExists(this->At("doomed.txt")));
  EXPECT_FALSE(this->Fs().Exists(this->At("doomed.txt")));
  EXPECT_FALSE(this->Fs().DeleteIfExists(this->At("doomed.txt")));
}

REGISTER_TYPED_TEST_SUITE_P(AbstractFsConformance, WholeFilesRoundTrip, StatTellsFilesFoldersAndNothing,
                            ListingsShowEachEntryOnce, StreamingReadsAndWrites, Md5Checks,
                            EncryptedWholeFilesReadBackAsPlaintext, DeleteIfExists);

}  // namespace zel::test
