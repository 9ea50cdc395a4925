/*
 * Runs Encryptor on real files through its life cycle: Open, then any number of Write calls, then
 * Close. The cipher context handed to the constructor brings the key, the salt and the choice of
 * trailer. The tests compare the finished file with known items and read it back through
 * DecryptionStream, then cover a failed Open, calls made while no file is open, and destruction
 * before Close.
 */
#include "crypto/FileEncryptor.h"

#include "crypto/CipherContext.h"
#include "crypto/DecryptingStream.h"
#include "crypto/data/EncryptedDataVectors.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/Path.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace zel::test::vectors;
using zel::CipherContext;
using zel::CleanString;
using zel::Encryptor;
using zel::MemoryBuffer;
namespace ExCode = zel::ExCode;
namespace fs = std::filesystem;

const CleanString kFilePw(kPassword);

class FileEncryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and the tests of one run out of each
    // other's files.
    dir = fs::temp_directory_path() / ("file-encryptor-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  // Runs even when an ASSERT leaves the test body early, so no directory stays behind.
  void TearDown() override { fs::remove_all(dir); }

  // A file that can't be opened reads as an empty string, so it shows up as a failed comparison
  // and not as an exception.
  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir;
};

// The file written chunk by chunk is the single-buffer item of the concatenated chunks (here the known items,
// through a context on their salt), and it reads back through the decrypting stream.
TEST_F(FileEncryptorTest, WritesTheItemOfTheConcatenatedChunks) {
  struct Row {
    const char* name;
    bool hmac;
    std::vector<std::uint64_t> chunks;
    const char* itemHex;
  };
  // The chunks of the odd row end at 1, 16, 16, 32 and 44, so it covers a partial block, a write
  // of zero bytes and a short last block. With no write at all, the file still gets its 17-byte
  // header and 20-byte trailer.
  const std::vector<Row> rows = {
      {"one chunk, trailer", true, {44}, kItemWithTrailerHex},
      {"odd chunks, trailer", true, {1, 15, 0, 16, 12}, kItemWithTrailerHex},
      {"no trailer", false, {20, 24}, kItemWithoutTrailerHex},
      {"no write, trailer", true, {}, kEmptyItemWithTrailerHex},
  };
  const std::string plaintext = kPlaintext;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows use the same path, so Open has to replace the old content: the last row's 37 bytes
    // follow a file of 61.
    const fs::path path = dir / "archive.gz";
    // The row without writes also announces 44 bytes here and must still give the empty item, so
    // what is written decides the content, not this size.
    CipherContext context(Locked(FromHex(kSaltHex)), kFilePw, plaintext.size(), row.hmac);
    Encryptor encryptor(context);
    EXPECT_FALSE(encryptor.IsOpen());
    encryptor.Open(zel::Path(path.string()));
    EXPECT_TRUE(encryptor.IsOpen());
    std::uint64_t at = 0;
    for (const std::uint64_t n : row.chunks) {
      encryptor.Write(Locked(plaintext.substr(at, n)), n);
      at += n;
    }
    encryptor.Close();
    EXPECT_FALSE(encryptor.IsOpen());

    const std::string file = ReadFile(path);
    EXPECT_EQ(ToHex(file), row.itemHex);

    MemoryBuffer sinkBuffer = Unlocked();
    zel::MemoryStream sink(sinkBuffer);
    zel::DecryptionStream stream(file.size(), kFilePw, sink, zel::crypto::TrailerPolicy::Optional);
    stream.Write(file.data(), file.size(), 0, file.size());
    EXPECT_TRUE(stream.IsComplete());
    // Compares up to the bytes written, which is nothing for the row without writes.
    EXPECT_EQ(sink.GetBufferAsString(), plaintext.substr(0, at));
  }
}

TEST_F(FileEncryptorTest, FileErrorsAndCallingOrder) {
  CipherContext context(kFilePw, 0, true);
  Encryptor encryptor(&context);

  // The path in the message is quoted, with backslashes and quotes escaped.
  const std::string missing = (dir / "no-such-dir" / "a\\b\"c.gz").string();
  const zel::Exception e = ThrownError([&] { encryptor.Open(zel::Path(missing)); });
  EXPECT_EQ(e.GetErrorCode(), ExCode::OpenFailed);
  // The name a\b"c.gz on disk appears as a\\b\"c.gz in the message.
  const std::string quoted = (dir / "no-such-dir").string() + "/a\\\\b\\\"c.gz";
  EXPECT_EQ(e.GetDescription(), "Failed to open file for encryption \"" + quoted + "\": No such file or directory (2)");
  EXPECT_FALSE(encryptor.IsOpen());

  // The failed Open left the encryptor closed, so both calls stop at their precondition, whose
  // text is the description.
  EXPECT_EQ(ThrownError([&] { encryptor.Write(Locked("x"), 1); }).GetDescription(), "IsOpen()");
  EXPECT_EQ(ThrownError([&] { encryptor.Close(); }).GetDescription(), "IsOpen()");
}

// Destroyed while open (a failure on the way): no exception escapes, the file is closed as it stands (header and
// body, no trailer), and a warning names it.
TEST_F(FileEncryptorTest, DestructorClosesAnOpenFile) {
  const fs::path path = dir / "unfinished.gz";
  CipherContext context(kFilePw, 0, true);
  // Must be in place before the inner block ends, because the destructor logs the warning there.
  zel::test::LogCapture capture(log4cxx::Level::getWarn());
  {
    Encryptor encryptor(context);
    encryptor.Open(zel::Path(path.string()));
    encryptor.Write(Locked("partial"), 7);
  }
  // The context asks for a trailer, so a proper Close would have made this 44 bytes instead of 24.
  EXPECT_EQ(ReadFile(path).size(), 17u + 7u);
  const std::vector<std::string> warnings = capture.Messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(path.string()), std::string::npos);
}

}  // namespace
