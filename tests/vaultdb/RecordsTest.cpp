/*
 * Checks the in-memory records that carry blocks, bundles and files, without opening a database. A
 * Block locates a record that starts with one header byte; a Bundle appends such records to one
 * buffer and indexes them by digest, and that buffer can be copied, moved or handed to another
 * bundle. VaultFile is a reusable record that gathers block ids, each with a revive mark, and is
 * Reset between files. VaultFileStat is built in one go from a row's values, with its attributes
 * parsed from JSON.
 */
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "support/TestSupport.h"
#include "vaultdb/Block.h"
#include "vaultdb/Bundle.h"
#include "vaultdb/VaultFile.h"
#include "vaultdb/VaultFileStat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace ExCode = zel::ExCode;
using zel::Block;
using zel::Bundle;
using zel::MemoryBuffer;
using zel::VaultFile;
using zel::VaultFileStat;
using zel::test::ExpectError;
namespace VaultFileType = zel::VaultFileType;

// Call it inside the expression that needs the bytes: a string made from a literal argument lives
// only until that full expression ends.
MemoryBuffer Payload(const std::string& bytes) {
  return MemoryBuffer(bytes.data(), bytes.size(), true, MemoryBuffer::kDefaultMaxCapacity, false);
}

TEST(BlockTest, SizesAndOffsetsWithAndWithoutTheHeader) {
  const Block none;
  EXPECT_EQ(none.GetId(), -1);
  EXPECT_EQ(none.GetSize(true), 0);
  EXPECT_EQ(none.GetOffset(true), 0);
  EXPECT_FALSE(none.HasRebaseBlockId());

  // Size and offset are stored with the header byte counted. Leaving it out shortens the size by
  // one and moves the start on by one: 101 bytes at 4096 become 100 bytes at 4097.
  Block block(7, 101, 4096, -1);
  EXPECT_EQ(block.GetSize(true), 101);
  EXPECT_EQ(block.GetSize(false), 100);
  EXPECT_EQ(block.GetOffset(true), 4096);
  EXPECT_EQ(block.GetOffset(false), 4097);
  // Set replaces the id, size, offset and rebase id together, so a Block can be reused.
  block.Set(8, 2, 0, 3);
  EXPECT_EQ(block.GetId(), 8);
  EXPECT_EQ(block.GetRebaseBlockId(), 3);
  EXPECT_TRUE(block.HasRebaseBlockId());
}

TEST(BundleTest, RecordsLieBackToBack) {
  Bundle bundle;
  EXPECT_FALSE(bundle.IsValid());
  EXPECT_EQ(bundle.GetData().GetCapacity(), MemoryBuffer::kInlineCapacity);  // nothing reserved until written
  bundle.SetId(12);
  const unsigned char raw = 0x00;
  const unsigned char compressedEncrypted = 0x05;
  bundle.AddBlock(1, &raw, 1, Payload("abc"), "digest-1", -1);
  bundle.AddBlock(2, &compressedEncrypted, 1, Payload("defgh"), "digest-2", 9);
  bundle.AddBlock(3, &raw, 1, Payload("ignored"), "digest-1", -1);  // a digest keeps its first block

  // Each record is its header byte plus its payload: 1 + 3, 1 + 5 and 1 + 7. The third is still
  // appended and counted although its digest is already indexed; only the index entry is refused.
  EXPECT_EQ(bundle.GetSize(), 4u + 6u + 8u);
  // The explicit length 18 keeps the zero bytes, which would otherwise end the string at once. The
  // literal is split after \x05 because the letters d, e and f are hex digits and would be read as
  // part of the escape.
  EXPECT_EQ(bundle.GetData().ToString(bundle.GetSize(), 0), std::string("\0abc\x05"
                                                                        "defgh\0ignored",
                                                                        18));
  // The second record starts where the first one's 4 bytes end, and its payload one byte later, at
  // 5.
  const Block& second = bundle.GetBlocks().at("digest-2");
  EXPECT_EQ(second.GetId(), 2);
  EXPECT_EQ(second.GetSize(true), 6);
  EXPECT_EQ(second.GetOffset(true), 4);
  EXPECT_EQ(second.GetOffset(false), 5);
  EXPECT_EQ(second.GetRebaseBlockId(), 9);
  EXPECT_EQ(bundle.GetBlocks().size(), 2u);
  EXPECT_EQ(bundle.FindBlockId("digest-1"), 1);
  EXPECT_EQ(bundle.FindBlockId("never added"), -1);

  MemoryBuffer unlocked(16, 1024, false);
  ExpectError([&] { bundle.AddBlock(4, &raw, 1, unlocked, "digest-4", -1); }, ExCode::AssertFailed);

  bundle.Reset();
  EXPECT_FALSE(bundle.IsValid());
  EXPECT_EQ(bundle.GetSize(), 0u);
  EXPECT_EQ(bundle.FindBlockId("digest-1"), -1);

  // Reserved for writing, an empty bundle takes exactly the reserve, and Reset keeps it for the next bundle.
  bundle.ReserveForWriting();
  EXPECT_EQ(bundle.GetData().GetCapacity(), Bundle::RESERVED_CAPACITY);
  bundle.SetId(13);
  bundle.AddBlock(5, &raw, 1, Payload("xyz"), "digest-5", -1);
  bundle.Reset();
  EXPECT_EQ(bundle.GetData().GetCapacity(), Bundle::RESERVED_CAPACITY);
}

TEST(BundleTest, ACopyIsIndependent) {
  Bundle source(5);
  source.SetUploadGroup("Bundle Uploader 1 of 2");
  const unsigned char raw = 0x00;
  source.AddBlock(1, &raw, 1, Payload("abc"), "digest-1", -1);
  Bundle copy(source);
  EXPECT_EQ(copy.GetId(), 5);
  EXPECT_EQ(copy.GetUploadGroup(), "Bundle Uploader 1 of 2");
  EXPECT_EQ(copy.GetData().ToString(4, 0), source.GetData().ToString(4, 0));
  // The copy is changed both inside the bytes it took over and by a new block, so a shared buffer
  // or a shared digest index would show in the source checks below.
  copy.GetData().Write(std::string("X"), 1, 1);
  copy.AddBlock(2, &raw, 1, Payload("d"), "digest-2", -1);
  EXPECT_EQ(source.GetData().ToString(4, 0), std::string("\0abc", 4));
  EXPECT_EQ(source.GetSize(), 4u);
  EXPECT_EQ(source.FindBlockId("digest-2"), -1);
}

// An upload takes the bundle over without a copy, and its buffer goes on to the next bundle, written over.
TEST(BundleTest, AMoveHandsTheBufferOverAndASpareIsWrittenOver) {
  Bundle source(5);
  source.SetUploadGroup("Bundle Uploader 1 of 2");
  const unsigned char raw = 0x00;
  source.AddBlock(1, &raw, 1, Payload("abc"), "digest-1", -1);
  // Kept only to compare addresses. The same buffer is followed from source to moved, then to
  // spare and back to source, so an equal pointer at the end means that no step copied it.
  const unsigned char* const bytes = source.GetData().RawDataConst(4, 0);
  Bundle moved(std::move(source));
  EXPECT_EQ(moved.GetData().RawDataConst(4, 0), bytes);
  EXPECT_EQ(moved.GetId(), 5);
  EXPECT_EQ(moved.GetSize(), 4u);
  EXPECT_EQ(moved.GetUploadGroup(), "Bundle Uploader 1 of 2");
  EXPECT_EQ(moved.FindBlockId("digest-1"), 1);
  // What was moved from is a new bundle: no id, nothing in it, the inline bytes only.
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(source.GetSize(), 0u);
  EXPECT_EQ(source.FindBlockId("digest-1"), -1);
  EXPECT_FALSE(source.HasReserve());

  // Taking the buffer also empties the bundle, id and index included, since its blocks would
  // otherwise point into bytes it no longer has.
  std::unique_ptr<MemoryBuffer> spare = moved.TakeBuffer();
  EXPECT_FALSE(moved.IsValid());
  EXPECT_EQ(moved.GetSize(), 0u);
  EXPECT_TRUE(moved.GetBlocks().empty());
  EXPECT_FALSE(moved.HasReserve());
  source.UseBuffer(std::move(spare));
  ASSERT_TRUE(source.HasReserve());
  // With a reserve already in place this must keep the buffer; a new allocation would fail the
  // address check below.
  source.ReserveForWriting();
  source.SetId(6);
  source.AddBlock(2, &raw, 1, Payload("xy"), "digest-2", -1);
  // Writing starts again at offset 0: the new record's 3 bytes, one of header and two of payload,
  // cover the start of the old one.
  EXPECT_EQ(source.GetData().RawDataConst(3, 0), bytes);
  EXPECT_EQ(source.GetData().ToString(3, 0), std::string("\0xy", 3));

  // A spare without the reserve, or none, leaves the bundle to make its own.
  Bundle fresh;
  // Inline capacity is less than the reserve, so handing this buffer over does not count as having
  // one.
  fresh.UseBuffer(std::make_unique<MemoryBuffer>(MemoryBuffer::kInlineCapacity, Bundle::MAX_CAPACITY, true));
  EXPECT_FALSE(fresh.HasReserve());
  fresh.UseBuffer(nullptr);
  fresh.ReserveForWriting();
  EXPECT_EQ(fresh.GetData().GetCapacity(), Bundle::RESERVED_CAPACITY);
}

TEST(VaultFileTest, BlockIdsCarryTheReviveMark) {
  VaultFile file;
  EXPECT_EQ(file.GetNumBlocks(), 0u);
  bool revive = true;
  ExpectError([&] { file.GetBlockId(0, revive); }, ExCode::AssertFailed);
  file.AddBlockId(41, false);
  file.AddBlockId(42, true);
  // The largest 64-bit id must come back unchanged with its mark, so the mark may not cost any of
  // the id's value bits.
  file.AddBlockId(0x7fffffffffffffff, true);
  EXPECT_EQ(file.GetBlockId(0, revive), 41);
  EXPECT_FALSE(revive);
  EXPECT_EQ(file.GetBlockId(1, revive), 42);
  EXPECT_TRUE(revive);
  // A marked id is stored as a negative number. That is why AddBlockId refuses negative ids: they
  // could not be told from marked ones.
  EXPECT_LT(file.mBlockIndexes[1], 0);
  EXPECT_EQ(file.GetBlockId(2, revive), 0x7fffffffffffffff);
  EXPECT_TRUE(revive);
  // With three ids added, the valid indexes are 0 to 2; the first one past the end and a negative
  // one are both refused.
  ExpectError([&] { file.GetBlockId(3, revive); }, ExCode::AssertFailed);
  ExpectError([&] { file.GetBlockId(-1, revive); }, ExCode::AssertFailed);
  ExpectError([&] { file.AddBlockId(-1, false); }, ExCode::AssertFailed);
}

TEST(VaultFileTest, ResetPreparesTheNextFile) {
  VaultFile file;
  // The fields are given values other than their defaults, so that each check after Reset can tell
  // a cleared field from one left alone.
  file.mType = VaultFileType::SymbolicLinkToDirectory;
  file.mFileId = 3;
  file.mName = "a.txt";
  file.mFullPath = "/data/a.txt";
  file.mSize = 99;
  file.mDigest = "previous file's digest";
  file.mAddedInSnapshotId = 4;
  file.mBackupConfigurationId = "c";
  file.mData.Write(std::string("kept"));
  file.mAttributes.mMtime = 1700000000;
  file.mNotValid = true;
  file.AddBlockId(1, false);

  file.Reset();
  EXPECT_EQ(file.mType, VaultFileType::File);
  EXPECT_EQ(file.mFileId, -1);
  EXPECT_EQ(file.mDirectoryId, -1);
  EXPECT_EQ(file.mName, "");
  EXPECT_TRUE(file.mFullPath.IsEmpty());
  EXPECT_EQ(file.mSize, 0u);
  EXPECT_EQ(file.GetNumBlocks(), 0u);
  EXPECT_FALSE(file.mNotValid);
  // The time goes back to 0 but still counts as present; the flag is not cleared along with the
  // value.
  EXPECT_EQ(file.mAttributes.mMtime, 0);
  EXPECT_TRUE(file.mAttributes.mHasMtime);
  // A junction backed up next sets no digest: it must not get this one.
  EXPECT_EQ(file.mDigest, "");
  // What belongs to the backup rather than to one file outlives Reset: the snapshot id and the
  // configuration id. The data buffer keeps its bytes as well, so a caller must not take it for
  // empty.
  EXPECT_EQ(file.mAddedInSnapshotId, 4);
  EXPECT_EQ(file.mBackupConfigurationId, "c");
  EXPECT_EQ(file.mData.ToString(4, 0), "kept");

  // Copying a record copies its data too: writing through the copy leaves the original's bytes
  // alone.
  VaultFile copy(file);
  copy.mData.Write(std::string("gone"));
  EXPECT_EQ(file.mData.ToString(4, 0), "kept");
}

TEST(VaultFileTest, TypesAndSizes) {
  // A junction is neither a directory nor a symbolic link here, and a link to a directory is a
  // link only. The two cast values get no MIME type, yet -1 still counts as a link, so
  // IsSymbolicLink does not prove that a type is a known one.
  struct Row {
    VaultFileType::Type type;
    bool directory;
    bool link;
    const char* mime;
  } rows[] = {
      {VaultFileType::File, false, false, "application/x-file"},
      {VaultFileType::Directory, true, false, "application/x-directory"},
      {VaultFileType::SymbolicLinkToFile, false, true, "application/x-symlink-file"},
      {VaultFileType::SymbolicLinkToDirectory, false, true, "application/x-symlink-directory"},
      {VaultFileType::Junction, false, false, "application/x-junction"},
      {static_cast<VaultFileType::Type>(4), false, false, ""},
      {static_cast<VaultFileType::Type>(-1), false, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    VaultFile file;
    file.mType = row.type;
    EXPECT_EQ(file.IsDirectory(), row.directory);
    EXPECT_EQ(file.IsSymbolicLink(), row.link);
    // The metadata has to be a JSON object even when there is nothing to say, hence the braces.
    const VaultFileStat stat(1, "name", 10, "digest", row.type, "{}", "c", false);
    EXPECT_EQ(stat.mMimeType, row.mime);
  }

  VaultFile file;
  // These fields check their arithmetic: going below zero throws instead of wrapping round to a
  // huge size or offset.
  ExpectError([&] { file.mSize -= 1; }, ExCode::IntegerOverflow);
  ExpectError([&] { file.mDataOffset = -1; }, ExCode::IntegerOverflow);
}

TEST(VaultFileStatTest, BuiltFromARow) {
  const VaultFileStat none;
  EXPECT_EQ(none.mFileId, -1);
  EXPECT_EQ(none.mType, -1);
  EXPECT_EQ(none.mMimeType, "");

  // The has-flags follow the keys present in the JSON: mode is given and ctime is not, so only the
  // first is reported as set.
  const VaultFileStat stat(7, "a.txt", 300, "digest", VaultFileType::File,
                           "{\"mode\":420,\"mtime\":1700000000,\"target\":\"\"}", "c", true);
  EXPECT_EQ(stat.mName, "a.txt");
  EXPECT_EQ(stat.mSize, 300u);
  EXPECT_EQ(stat.mAttributes.mMtime, 1700000000);
  EXPECT_TRUE(stat.mAttributes.mHasMode);
  EXPECT_FALSE(stat.mAttributes.mHasCtime);
  EXPECT_TRUE(stat.mNotValid);
  EXPECT_EQ(stat.mBackupConfigurationId, "c");

  // The array is valid JSON but not an object, while the last text does not parse at all; both end
  // in the same error.
  for (const char* bad : {"", "[]", "not json"}) {
    SCOPED_TRACE(bad);
    ExpectError([&] { VaultFileStat(1, "x", 0, "", VaultFileType::File, bad, "c", false); }, ExCode::MalformedData,
                "Metadata could not be parsed as JSON or not a JSON object");
  }
}

}  // namespace
