#include "archive/Archiver.h"
#include "archive/PosixFileStream.h"
#include "foundation/Path.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zel {
namespace {

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

void WritePart(Archiver& archiver, const std::string& bytes) {
  archiver.OpenPart();
  archiver.Write(bytes.data(), bytes.size());
  archiver.ClosePart();
}

// Everything an archiver open for reading yields, in reads of the given size.
std::string ReadAll(Archiver& archiver, std::uint64_t step) {
  std::string all;
  std::string chunk(step, '\0');
  while (const std::uint64_t n = archiver.Read(chunk.data(), step)) {
    all.append(chunk, 0, n);
  }
  return all;
}

class ArchiverTest : public ::testing::Test {
 protected:
  std::filesystem::path File(const std::string& name) const { return mFolder.Get() / name; }

  // A complete archive of the bytes, in one part.
  Path MakeArchive(const std::string& name, const std::string& bytes) const {
    const Path path(File(name).string());
    Archiver archiver;
    archiver.OpenArchive(path, ArchiveMode::Write);
    WritePart(archiver, bytes);
    archiver.CloseArchive();
    return path;
  }

  test::TempFolder mFolder{"archiver"};
};

TEST_F(ArchiverTest, PartsRoundTripThroughAnyGzipReader) {
  const Path path(File("a.gz").string());
  const std::vector<std::string> parts = {"first part", "", test::NoisyBytes(10000), std::string(5000, 'z')};
  Archiver archiver;
  archiver.OpenArchive(path, ArchiveMode::Write);
  EXPECT_EQ(archiver.GetMode(), ArchiveMode::Write);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    WritePart(archiver, parts[i]);
  }
  // The last part is left open: closing the archive closes it first.
  archiver.OpenPart();
  archiver.Write(parts.back().data(), parts.back().size());
  archiver.CloseArchive();
  EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);
  EXPECT_FALSE(archiver.IsPartOpen());

  const std::string expected = parts[0] + parts[1] + parts[2] + parts[3];
  EXPECT_EQ(test::Inflate(test::ReadFile(File("a.gz")), 31), expected);
  EXPECT_EQ(std::filesystem::status(File("a.gz")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The same archiver, closed, opens again; closing twice does nothing the second time.
  archiver.OpenArchive(path, ArchiveMode::Read);
  EXPECT_EQ(ReadAll(archiver, 1000), expected);
  archiver.CloseArchive();
  archiver.CloseArchive();
  EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);
}

// An archive cut where a part ends, read in pieces that end there (large enough for zlib to inflate into them
// directly), reads as far as it goes and then fails as unreadable: zlib's reader alone takes such a cut for the end.
TEST_F(ArchiverTest, AnArchiveCutWhereAReadFillsItsBufferIsUnreadable) {
  constexpr std::size_t kPiece = 64 * 1024;
  const std::string first = test::NoisyBytes(kPiece);
  const Path whole(File("whole.gz").string());
  Archiver writer;
  writer.OpenArchive(whole, ArchiveMode::Write);
  WritePart(writer, first);
  WritePart(writer, "the rest");
  writer.CloseArchive();
  const std::string gzip = test::ReadFile(File("whole.gz"));
  const std::string marker("\x00\x00\xff\xff", 4);
  const std::size_t cut = gzip.find(marker) + marker.size();
  ASSERT_LT(cut, gzip.size());
  test::WriteFile(File("cut.gz"), gzip.substr(0, cut));
  {
    Archiver reader;
    reader.OpenArchive(Path(File("cut.gz").string()), ArchiveMode::Read);
    std::string chunk(kPiece, '\0');
    ASSERT_EQ(reader.Read(chunk.data(), chunk.size()), first.size());
    EXPECT_EQ(chunk, first);
    const Exception e = test::ThrownError([&] { reader.Read(chunk.data(), chunk.size()); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::ArchiveUnreadable) << e.GetDescription();
  }
  // The read-back check of a written file, whose reads go through zlib's own buffer, which ends so too.
  EXPECT_EQ(test::ThrownError([&] { Archiver::Verify(Path(File("cut.gz").string())); }).GetErrorCode(),
            ExCode::ArchiveUnreadable);
  // The whole archive, read so, reads to its end and passes the check.
  Archiver::Verify(whole);
  Archiver reader;
  reader.OpenArchive(whole, ArchiveMode::Read);
  EXPECT_EQ(ReadAll(reader, kPiece), first + "the rest");
  reader.CloseArchive();
}

TEST_F(ArchiverTest, CallsOutOfOrderAreRefused) {
  const Path archive = MakeArchive("valid.gz", "data");
  const Path scratch(File("scratch.gz").string());
  char buffer[16] = {};
  const auto none = [](Archiver&) {};
  const auto openWrite = [&](Archiver& a) { a.OpenArchive(scratch, ArchiveMode::Write); };
  const auto openPart = [&](Archiver& a) {
    a.OpenArchive(scratch, ArchiveMode::Write);
    a.OpenPart();
  };
  const auto openRead = [&](Archiver& a) { a.OpenArchive(archive, ArchiveMode::Read); };
  struct Row {
    const char* name;
    std::function<void(Archiver&)> setUp;
    std::function<void(Archiver&)> call;
    ExCode::Type code;
    std::string message;  // the start of the message
  };
  const Row rows[] = {
      {"open in mode Closed", none, [&](Archiver& a) { a.OpenArchive(scratch, ArchiveMode::Closed); },
       ExCode::AssertFailed, "ArchiveMode::Closed != mode"},
      {"open while open", openWrite, [&](Archiver& a) { a.OpenArchive(archive, ArchiveMode::Read); },
       ExCode::AssertFailed, "this->mMode == ArchiveMode::Closed"},
      {"part while closed", none, [](Archiver& a) { a.OpenPart(); }, ExCode::AssertFailed,
       "mMode == ArchiveMode::Write"},
      {"part while reading", openRead, [](Archiver& a) { a.OpenPart(); }, ExCode::AssertFailed,
       "mMode == ArchiveMode::Write"},
      {"part twice", openPart, [](Archiver& a) { a.OpenPart(); }, ExCode::AssertFailed, "!mIsPartOpen"},
      {"write without a part", openWrite, [&](Archiver& a) { a.Write(buffer, 1); }, ExCode::AssertFailed,
       "mIsPartOpen"},
      {"close a part never opened", openWrite, [](Archiver& a) { a.ClosePart(); }, ExCode::AssertFailed, "mIsPartOpen"},
      {"write of 2 GiB", openPart, [&](Archiver& a) { a.Write(buffer, 0x80000000ull); }, ExCode::IntegerOverflow,
       "Integer overflow"},
      {"read while closed", none, [&](Archiver& a) { a.Read(buffer, 1); }, ExCode::InvalidArchiveHandle,
       "Invalid zip file handle"},
      {"read of 2 GiB", openRead, [&](Archiver& a) { a.Read(buffer, 0x80000000ull); }, ExCode::ReadFailed,
       "Number of bytes requested to be read is too large for gzread"},
      {"read while writing", openWrite, [&](Archiver& a) { a.Read(buffer, 1); }, ExCode::ArchiveUnreadable,
       "Failed to read archive \"" + scratch.ToString() + "\": "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Archiver archiver;
    row.setUp(archiver);
    const Exception e = test::ThrownError([&] { row.call(archiver); });
    EXPECT_EQ(e.GetErrorCode(), row.code);
    EXPECT_EQ(e.GetDescription().rfind(row.message, 0), 0u) << e.GetDescription();
    archiver.CloseArchive();
  }
  // The refused read of 2 GiB left the archive as it was.
  Archiver reader;
  reader.OpenArchive(archive, ArchiveMode::Read);
  EXPECT_EQ(ReadAll(reader, 3), "data");
  reader.CloseArchive();
}

TEST_F(ArchiverTest, OpenFailureQuotesThePath) {
  const std::string folder = (mFolder.Get() / "missing").string();
  const Path path(folder + "/a\"b\\c.gz");
  const std::string quoted = "\"" + folder + "/a\\\"b\\\\c.gz\"";
  for (const ArchiveMode::Type mode : {ArchiveMode::Write, ArchiveMode::Read}) {
    SCOPED_TRACE(mode);
    Archiver archiver;
    test::ExpectError([&] { archiver.OpenArchive(path, mode); }, ExCode::OpenFailed,
                      "Failed to open archive " + quoted + ": No such file or directory (2)");
    EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);
  }
}

// A read of the local file that fails says nothing of the archive's bytes (those faults are ArchiveUnreadable, see
// FileCompressionTest): it is an I/O error of its own, so that nobody falls back to an older archive over it.
TEST_F(ArchiverTest, ALocalReadFailureIsAnIoErrorNotAnUnreadableArchive) {
  const Path folder(mFolder.Get().string());
  Archiver reader;
  reader.OpenArchive(folder, ArchiveMode::Read);
  char buffer[64];
  const Exception e = test::ThrownError([&] { reader.Read(buffer, sizeof buffer); });
  EXPECT_EQ(e.GetErrorCode(), ExCode::ReadFailed) << e.GetDescription();
  EXPECT_EQ(e.GetDescription().rfind("Failed to read the local file of archive \"" + folder.ToString() + "\": ", 0), 0u)
      << e.GetDescription();
  EXPECT_NE(e.GetDescription().find("Is a directory"), std::string::npos) << e.GetDescription();
  reader.CloseArchive();
}

// A full disk: the failing step throws, and closing afterwards still releases the archive.
TEST_F(ArchiverTest, FullDiskFailsTheStepThatWrites) {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  const Path full("/dev/full");
  const std::string noisy = test::NoisyBytes(100000);
  const int descriptors = OpenDescriptors();
  {
    Archiver archiver;
    archiver.OpenArchive(full, ArchiveMode::Write);
    archiver.OpenPart();
    test::ExpectError([&] { archiver.Write(noisy.data(), noisy.size()); }, ExCode::OutputFailed,
                      "Failed to write data to the ouput file while compressing \"/dev/full\": No space left on "
                      "device (28)");
    test::ExpectError([&] { archiver.CloseArchive(); }, ExCode::OutputFailed,
                      "Failed to finalize compressed archive \"/dev/full\": No space left on device (28,-1)");
    EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);

    archiver.OpenArchive(full, ArchiveMode::Write);
    archiver.OpenPart();
    archiver.Write("small", 5);  // held in zlib's buffer
    test::ExpectError([&] { archiver.ClosePart(); }, ExCode::OutputFailed,
                      "Failed to close part while compressing \"/dev/full\": -1");
    EXPECT_TRUE(archiver.IsPartOpen());
    EXPECT_EQ(test::ThrownError([&] { archiver.CloseArchive(); }).GetErrorCode(), ExCode::OutputFailed);
    EXPECT_FALSE(archiver.IsPartOpen());
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// Destroyed on a failure path, an archiver closes its file; a half-written archive keeps its flushed parts but no
// trailer, so that it never passes for complete.
TEST_F(ArchiverTest, DestroyedWhileOpenClosesWithoutCompletingTheArchive) {
  const std::string first = test::NoisyBytes(10000);
  const Path valid = MakeArchive("valid.gz", first);
  const Path partial(File("partial.gz").string());
  const int descriptors = OpenDescriptors();
  test::LogCapture log;
  {
    Archiver writer;
    writer.OpenArchive(partial, ArchiveMode::Write);
    WritePart(writer, first);
    writer.OpenPart();
    writer.Write("more", 4);
  }
  {
    Archiver reader;
    reader.OpenArchive(valid, ArchiveMode::Read);
    char buffer[10];
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), sizeof buffer);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  const std::vector<std::string> warnings = log.Messages("WARN");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("without its trailer {path=" + partial.ToString() + "}"), std::string::npos);
  EXPECT_NE(warnings[1].find("{path=" + valid.ToString() + "}"), std::string::npos);

  EXPECT_GT(std::filesystem::file_size(File("partial.gz")), 10000u);
  EXPECT_THROW(test::Inflate(test::ReadFile(File("partial.gz")), 31), std::runtime_error);
  Archiver reader;
  reader.OpenArchive(partial, ArchiveMode::Read);
  std::string buffer(20000, '\0');
  const Exception e = test::ThrownError([&] {
    while (reader.Read(buffer.data(), buffer.size()) > 0) {
    }
  });
  EXPECT_EQ(e.GetErrorCode(), ExCode::ArchiveUnreadable);
  const std::string message = e.GetDescription();
  // zlib names the file by its descriptor ("<fd:3>: unexpected end of file").
  EXPECT_EQ(message.rfind("Failed to read archive \"" + partial.ToString() + "\": <fd:", 0), 0u) << message;
  EXPECT_NE(message.find(">: unexpected end of file ("), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(", -5)")) << message;
}

}  // namespace
}  // namespace zel
