#include "archive/FileCompression.h"
#include "archive/PosixFileStream.h"
#include "crypto/CipherContext.h"
#include "crypto/DecryptingStream.h"
#include "crypto/FileEncryptor.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "foundation/Processors.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zel {
namespace {

const std::string kSyncMarker("\x00\x00\xff\xff", 4);
const char* const kPassword = "volume password";

// Offsets just past each sync marker in data.
std::vector<std::size_t> MarkerEnds(const std::string& data) {
  std::vector<std::size_t> ends;
  for (std::size_t at = data.find(kSyncMarker); at != std::string::npos; at = data.find(kSyncMarker, at + 1)) {
    ends.push_back(at + kSyncMarker.size());
  }
  return ends;
}

int CountOpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Makes folder the process's current directory for the life of the object.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& folder) : mOld(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentDirectory() { std::filesystem::current_path(mOld); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::filesystem::path mOld;
};

class FileCompressionTest : public ::testing::Test {
 protected:
  std::filesystem::path File(const std::string& name) const { return mFolder.Get() / name; }

  Path Compress(const std::string& name, const std::string& bytes) {
    test::WriteFile(File(name), bytes);
    test::PosixFileStream input(File(name), false);
    return CompressFile(input);
  }

  // The archive decompressed into "out.db", and what that file holds afterwards, also when decompression throws.
  std::string Decompress(const Path& archive, std::optional<Exception>* error = nullptr) {
    {
      test::PosixFileStream output(File("out.db"), true);
      if (error != nullptr) {
        *error = test::CatchError([&] { DecompressFile(archive, output); });
      } else {
        DecompressFile(archive, output);
      }
    }
    return test::ReadFile(File("out.db"));
  }

  // The plaintext of an encrypted item, through the decrypting stream that reads archives from storage.
  std::string Decrypt(const std::string& item) {
    {
      test::PosixFileStream plain(File("plain.gz"), true);
      DecryptionStream decrypt(item.size(), CleanString(kPassword), plain);
      decrypt.Write(item.data(), item.size(), 0, item.size());
      EXPECT_TRUE(decrypt.IsComplete());
    }
    return test::ReadFile(File("plain.gz"));
  }

  test::TempFolder mFolder{"compression"};
};

// Sizes past 2 MiB span several rounds of pieces compressed on several threads at once, whatever the machine.
constexpr std::size_t kSeveralRounds = 5 * 1024 * 1024 + 12345;
// A whole number of rounds on every machine (a round is 256 KiB for each of 1 to 8 threads): the input ends
// exactly where a round does.
constexpr std::size_t kExactRounds = 4 * 1024 * 1024;

// Clears the compressors' test hooks however the test ends.
struct HookReset {
  ~HookReset() {
    detail::SetHelperStartHook(nullptr);
    detail::SetArchiveWrittenHook(nullptr);
  }
};

TEST_F(FileCompressionTest, RoundTripsOfEverySize) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{8192},
        std::size_t{100000}, kExactRounds, kSeveralRounds}) {
    SCOPED_TRACE(size);
    const std::string bytes = test::NoisyBytes(size / 2) + std::string(size - size / 2, 'a');
    // An archive already there is replaced.
    test::WriteFile(File("vault-backup.db.gz"), test::NoisyBytes(50000));

    const Path archive = Compress("vault-backup.db", bytes);
    EXPECT_EQ(archive.ToString(), File("vault-backup.db.gz").string());
    EXPECT_EQ(test::Inflate(test::ReadFile(File("vault-backup.db.gz")), 31), bytes);
    EXPECT_EQ(Decompress(archive), bytes);
  }
}

// Each 4096 bytes of input are one part, ended by a full flush: the sync marker follows each part, and each part
// inflates on its own.
TEST_F(FileCompressionTest, EveryPartEndsInASyncMarkerAndInflatesAlone) {
  for (const std::size_t size : {std::size_t{8192}, std::size_t{10000}, kExactRounds, kSeveralRounds}) {
    SCOPED_TRACE(size);
    const std::string bytes = test::NoisyBytes(size);
    Compress("db", bytes);
    const std::string gzip = test::ReadFile(File("db.gz"));
    ASSERT_EQ(gzip.compare(0, 4, "\x1f\x8b\x08\x00", 4), 0);  // magic, deflate, no optional header fields
    const std::string body = gzip.substr(10, gzip.size() - 18);

    const std::vector<std::size_t> ends = MarkerEnds(body);
    const std::size_t parts = (size + 4095) / 4096;
    ASSERT_EQ(ends.size(), parts);
    std::size_t start = 0;
    for (std::size_t part = 0; part < parts; ++part) {
      SCOPED_TRACE(part);
      EXPECT_EQ(test::Inflate(body.substr(start, ends[part] - start), -15), bytes.substr(part * 4096, 4096));
      start = ends[part];
    }
  }
}

TEST_F(FileCompressionTest, EncryptedRoundTripsCarryTheIntegrityTrailer) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{8192}, std::size_t{100000}, kExactRounds, kSeveralRounds}) {
    SCOPED_TRACE(size);
    const std::string bytes = test::NoisyBytes(size);
    test::WriteFile(File("vault-backup.db"), bytes);
    test::PosixFileStream input(File("vault-backup.db"), false);
    CipherContext cipher(CleanString(kPassword), size, true);

    const Path archive = CompressAndEncryptFile(input, cipher, CleanString(kPassword));
    EXPECT_EQ(archive.ToString(), File("vault-backup.db.gz").string());
    const std::string item = test::ReadFile(File("vault-backup.db.gz"));
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(static_cast<unsigned char>(item[0]), 0x40);  // the HMAC flag

    const std::string gzip = Decrypt(item);
    EXPECT_EQ(test::Inflate(gzip, 31), bytes);
    EXPECT_EQ(Decompress(Path(File("plain.gz").string())), bytes);
    // A full flush after every piece but the last, which finishes the stream.
    const std::size_t pieces = (size + 4095) / 4096;
    EXPECT_EQ(MarkerEnds(gzip).size(), pieces > 0 ? pieces - 1 : 0);
  }
}

// Where no helper thread can be started, the calling thread compresses each run itself: the plain archive is the
// same byte for byte, and the encrypted one reads back to the input.
TEST_F(FileCompressionTest, WithoutHelperThreadsTheCallingThreadCompressesEveryRun) {
  const HookReset reset;
  const std::string bytes = test::NoisyBytes(kSeveralRounds / 2) + std::string(kSeveralRounds / 2, 'b');
  Compress("db", bytes);
  const std::string withHelpers = test::ReadFile(File("db.gz"));
  int refused = 0;
  detail::SetHelperStartHook([&refused] {
    ++refused;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  });
  Compress("db", bytes);
  EXPECT_TRUE(test::ReadFile(File("db.gz")) == withHelpers);
  test::PosixFileStream input(File("db"), false);
  CipherContext cipher(CleanString(kPassword), bytes.size(), true);
  CompressAndEncryptFile(input, cipher, CleanString(kPassword));
  EXPECT_TRUE(test::Inflate(Decrypt(test::ReadFile(File("db.gz"))), 31) == bytes);
  if (UsableProcessorCount() > 1) {
    EXPECT_GT(refused, 0);
  }
}

// An archive damaged on its way to the disk is caught by reading it back before it is handed on: the plain one by
// its gzip trailer, the encrypted one by its integrity trailer.
TEST_F(FileCompressionTest, AnArchiveDamagedOnTheWayToTheDiskIsCaughtByItsReadBack) {
  const HookReset reset;
  const std::string bytes = test::NoisyBytes(50000);
  test::WriteFile(File("db"), bytes);
  detail::SetArchiveWrittenHook([](const Path& archive) {
    std::string content = test::ReadFile(archive.ToString());
    content[content.size() / 2] ^= 0x20;
    test::WriteFile(archive.ToString(), content);
  });
  {
    SCOPED_TRACE("plain");
    test::PosixFileStream input(File("db"), false);
    test::ExpectError([&] { CompressFile(input); }, ExCode::ArchiveUnreadable);
  }
  {
    SCOPED_TRACE("encrypted");
    test::PosixFileStream input(File("db"), false);
    CipherContext cipher(CleanString(kPassword), bytes.size(), true);
    const Exception e = test::ThrownError([&] { CompressAndEncryptFile(input, cipher, CleanString(kPassword)); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::IntegrityCheck) << e.GetFullDescription();
  }
}

struct GzipDamage {
  const char* name;
  std::function<void(std::string&)> damage;
  bool plainOnly;  // the empty final block after the last run, which only the plain archive has
};

// Damage to a gzip stream written by the compressors, anywhere in it: in any run, at its edges or in its length.
std::vector<GzipDamage> GzipDamages() {
  const auto flip = [](double at) {
    return [at](std::string& gzip) { gzip[static_cast<std::size_t>(gzip.size() * at)] ^= 0x04; };
  };
  return {
      {"header flags", [](std::string& gzip) { gzip[3] = 0x08; }, false},
      {"an early run", flip(0.1), false},
      {"a late run", flip(0.8), false},
      {"a sync marker", [](std::string& gzip) { gzip[MarkerEnds(gzip)[40] - 1] = '\xfe'; }, false},
      {"the final block", [](std::string& gzip) { gzip[gzip.size() - 10] = 0x02; }, true},
      {"the checksum", [](std::string& gzip) { gzip[gzip.size() - 8] ^= 1; }, false},
      {"the length", [](std::string& gzip) { gzip[gzip.size() - 1] ^= 1; }, false},
      {"last byte missing", [](std::string& gzip) { gzip.pop_back(); }, false},
      {"a byte appended", [](std::string& gzip) { gzip.push_back('\0'); }, false},
  };
}

// The plain archive is read back in runs on several threads: damage anywhere in it fails the read-back as one read
// of the whole stream would.
TEST_F(FileCompressionTest, DamageAnywhereInAPlainArchiveFailsItsReadBack) {
  const HookReset reset;
  const std::string bytes = test::NoisyBytes(kSeveralRounds / 2) + std::string(kSeveralRounds / 2, 'c');
  test::WriteFile(File("db"), bytes);
  for (const auto& [name, damage, plainOnly] : GzipDamages()) {
    SCOPED_TRACE(name);
    detail::SetArchiveWrittenHook([&damage](const Path& archive) {
      std::string content = test::ReadFile(archive.ToString());
      damage(content);
      test::WriteFile(archive.ToString(), content);
    });
    test::PosixFileStream input(File("db"), false);
    const Exception e = test::ThrownError([&] { CompressFile(input); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::ArchiveUnreadable);
    EXPECT_EQ(
        e.GetDescription().rfind("Failed to verify newly created archive \"" + File("db.gz").string() + "\": ", 0), 0u)
        << e.GetDescription();
  }
}

// The encrypted archive's gzip stream is checked in batches of runs as it is decrypted: damage anywhere in it,
// under an integrity trailer that vouches for the damaged stream (what a faulty compressor would write), fails the
// read-back as one read of the whole stream would.
TEST_F(FileCompressionTest, DamageAnywhereInAnEncryptedArchivesStreamFailsItsReadBack) {
  const HookReset reset;
  // Runs of noise at both ends (stored blocks, whose damage only the CRC-32 of their run shows), in more than one
  // batch of runs on any machine.
  const std::string bytes = test::NoisyBytes(1 << 20) + std::string(10 << 20, 'c') + test::NoisyBytes(1 << 20);
  test::WriteFile(File("db"), bytes);
  for (const auto& [name, damage, plainOnly] : GzipDamages()) {
    if (plainOnly) {
      continue;
    }
    SCOPED_TRACE(name);
    detail::SetArchiveWrittenHook([this, &damage](const Path& archive) {
      std::string gzip = Decrypt(test::ReadFile(archive.ToString()));
      damage(gzip);
      CipherContext cipher(CleanString(kPassword), gzip.size(), true);
      Encryptor encryptor(cipher);
      encryptor.Open(archive);
      MemoryBuffer piece(4096, MemoryBuffer::kDefaultMaxCapacity, true);
      for (std::size_t at = 0; at < gzip.size(); at += 4096) {
        const std::size_t count = std::min<std::size_t>(4096, gzip.size() - at);
        piece.Unlock();
        piece.Write(gzip.data() + at, count, 0, 0, count);
        encryptor.Write(piece, count);
      }
      encryptor.Close();
    });
    test::PosixFileStream input(File("db"), false);
    CipherContext cipher(CleanString(kPassword), bytes.size(), true);
    const Exception e = test::ThrownError([&] { CompressAndEncryptFile(input, cipher, CleanString(kPassword)); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::ArchiveUnreadable) << e.GetFullDescription();
    EXPECT_EQ(
        e.GetDescription().rfind("Failed to verify newly created archive \"" + File("db.gz").string() + "\": ", 0), 0u)
        << e.GetDescription();
  }
}

TEST_F(FileCompressionTest, EncryptionWithoutTheIntegrityTrailerIsRefused) {
  test::WriteFile(File("db"), "bytes");
  test::PosixFileStream input(File("db"), false);
  CipherContext cipher(CleanString(kPassword), 5, false);
  test::ExpectError([&] { CompressAndEncryptFile(input, cipher, CleanString(kPassword)); }, ExCode::AssertFailed,
                    "cipher.CalculatesHmac()");
  EXPECT_FALSE(std::filesystem::exists(File("db.gz")));
}

TEST_F(FileCompressionTest, DamagedArchiveFailsWithReadError) {
  const std::string bytes = test::NoisyBytes(20000);
  Compress("db", bytes);
  const std::string gzip = test::ReadFile(File("db.gz"));
  const Path damaged(File("damaged.gz").string());
  struct Row {
    const char* name;
    std::string content;
    const std::string* cutFrom;  // what was decompressed before the failure is then a prefix of it (null: not cut)
  };
  std::string crc = gzip;
  crc[crc.size() - 8] ^= 1;
  std::string data = gzip;
  data[data.size() / 2] ^= 0x10;
  // Cut where a part ends after 256 KiB of data, a whole number of the reader's buffers: zlib's reader says nothing
  // of a stream that ends just where a read filled its buffer.
  const std::string longer = test::NoisyBytes(300 * 1024);
  Compress("long", longer);
  const std::string longGzip = test::ReadFile(File("long.gz"));
  const std::vector<std::size_t> longEnds = MarkerEnds(longGzip);
  ASSERT_GT(longEnds.size(), 64u);
  const Row rows[] = {
      {"cut in the header", gzip.substr(0, 5), &bytes},
      {"cut after the header", gzip.substr(0, 12), &bytes},
      {"cut in the deflate data", gzip.substr(0, gzip.size() / 2), &bytes},
      {"cut before the last part", gzip.substr(0, MarkerEnds(gzip).back()), &bytes},
      {"cut where a reader's buffer fills", longGzip.substr(0, longEnds[63]), &longer},
      {"cut in the trailer", gzip.substr(0, gzip.size() - 4), &bytes},
      {"last byte missing", gzip.substr(0, gzip.size() - 1), &bytes},
      {"altered checksum", crc, nullptr},
      {"altered data", data, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::WriteFile(File("damaged.gz"), row.content);
    std::optional<Exception> error;
    const std::string out = Decompress(damaged, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetErrorCode(), ExCode::ArchiveUnreadable);
    EXPECT_EQ(error->GetDescription().rfind("Failed to read archive \"" + damaged.ToString() + "\": ", 0), 0u)
        << error->GetDescription();
    if (row.cutFrom != nullptr) {
      EXPECT_EQ(row.cutFrom->compare(0, out.size(), out), 0);
    }
  }
}

TEST_F(FileCompressionTest, FileThatIsNoGzipIsCopiedAsItStands) {
  const std::string text("SQLite format 3\0rest", 20);
  test::WriteFile(File("plain.db"), text);
  EXPECT_EQ(Decompress(Path(File("plain.db").string())), text);
}

// A failure of the input reaches the caller unchanged; the output left behind does not pass for an archive.
TEST_F(FileCompressionTest, FailedCompressionLeavesNoUsableArchive) {
  const std::string bytes = test::NoisyBytes(kSeveralRounds);
  // The first read of the second round, made while the first round is compressed: a round is a read per processor
  // the test may run on, at most eight.
  const int failingRead = static_cast<int>(std::clamp(UsableProcessorCount(), 1u, 8u));
  test::WriteFile(File("db"), bytes);
  const Path output(File("db.gz").string());
  CipherContext cipher(CleanString(kPassword), bytes.size(), true);
  const int descriptors = CountOpenDescriptors();
  {
    test::PosixFileStream input(File("db"), false);
    input.failingRead = failingRead;
    test::ExpectError([&] { CompressFile(input); }, ExCode::ReadFailed, "injected read failure");
  }
  std::optional<Exception> error;
  Decompress(output, &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetErrorCode(), ExCode::ArchiveUnreadable);

  {
    test::PosixFileStream input(File("db"), false);
    input.failingRead = failingRead;
    test::ExpectError([&] { CompressAndEncryptFile(input, cipher, CleanString(kPassword)); }, ExCode::ReadFailed,
                      "injected read failure");
  }
  EXPECT_EQ(CountOpenDescriptors(), descriptors);
  // Closed without its trailer: too short to hold one (the input is read ahead of what is written, so little or
  // nothing of the stream may have been written), or its last 20 bytes, taken for one, do not match.
  const Exception decryption = test::ThrownError([&] { Decrypt(test::ReadFile(File("db.gz"))); });
  EXPECT_TRUE(decryption.GetOriginatingErrorCode() == ExCode::MalformedData ||
              decryption.GetOriginatingErrorCode() == ExCode::IntegrityCheck)
      << decryption.GetFullDescription();
}

TEST_F(FileCompressionTest, PathOverloadsWorkOnLocalFilesFromTheCurrentDirectory) {
  const std::string bytes = test::NoisyBytes(10000);
  test::WriteFile(File("vault-backup.db"), bytes);
  test::WriteFile(File("restored.db"), test::NoisyBytes(30000));  // replaced
  CurrentDirectory here(mFolder.Get());
  const std::string archive = (std::filesystem::current_path() / "vault-backup.db.gz").string();

  EXPECT_EQ(CompressFile(Path("vault-backup.db")).ToString(), archive);
  DecompressFile(Path("vault-backup.db.gz"), Path("restored.db"));
  EXPECT_EQ(test::ReadFile(File("restored.db")), bytes);

  CipherContext cipher(CleanString(kPassword), bytes.size(), true);
  EXPECT_EQ(CompressAndEncryptFile(Path("vault-backup.db"), cipher, CleanString(kPassword)).ToString(), archive);
  EXPECT_EQ(test::Inflate(Decrypt(test::ReadFile(File("vault-backup.db.gz"))), 31), bytes);
}

TEST_F(FileCompressionTest, PathOverloadsPassOpenFailuresOnAndCloseTheirFiles) {
  const Path missing(File("missing.db").string());
  const int descriptors = CountOpenDescriptors();
  CipherContext cipher(CleanString(kPassword), 0, true);
  test::ExpectError([&] { CompressFile(missing); }, ExCode::FileNotFound);
  test::ExpectError([&] { CompressAndEncryptFile(missing, cipher, CleanString(kPassword)); }, ExCode::FileNotFound);
  EXPECT_FALSE(std::filesystem::exists(File("missing.db.gz")));
  test::ExpectError([&] { DecompressFile(Path(File("missing.gz").string()), Path(File("out.db").string())); },
                    ExCode::OpenFailed);
  EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

}  // namespace
}  // namespace zel
