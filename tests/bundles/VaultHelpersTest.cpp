// The free-space check, bundle ids from object names, and the small companions of the uploads.

#include "bundles/UploadHelpers.h"
#include "bundles/VaultHelpers.h"
#include "bundles/WorkerThreads.h"
#include "foundation/MemoryBuffer.h"
#include "fs/MemoryFs.h"
#include "fs/WindowsFs.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include <pthread.h>
#include <sched.h>

#include <optional>
#include <thread>

namespace zel {
namespace {

using test::ExpectError;
using test::LogCapture;
using test::ThrownError;

// Unsigned 64-bit, so a configured minimum multiplies without wrapping: 5000 MiB is 5242880000
// bytes, more than 32 bits hold.
constexpr std::uint64_t kMiB = 1048576;

// A made-up volume for the checks. It is filled by position, and the fields a test leaves out stay
// zero, so an inode total of zero leaves the bytes as the only thing checked.
struct Volume {
  std::optional<std::string> configured;  // the "Backup" value of the section; none: no section at all
  std::uint64_t freeBytes = 0;
  std::uint64_t totalInodes = 0;
  std::uint64_t freeInodes = 0;

  // The callbacks hold this object's address and read its fields when called. A field changed
  // later is seen by a probe already made, and the volume must outlive the probe.
  DiskSpaceProbe Probe() const {
    DiskSpaceProbe probe;
    probe.minimums = [this] {
      boost::property_tree::ptree section;
      if (configured) {
        section.put("Backup", *configured);
      }
      return section;
    };
    probe.freeBytes = [this](const Path& path) {
      EXPECT_EQ(path.ToString(), "/vault");
      return freeBytes;
    };
    probe.inodes = [this](const Path&, std::uint64_t& total, std::uint64_t& free) {
      total = totalInodes;
      free = freeInodes;
    };
    return probe;
  }
};

AbstractFsPtr VaultFs() {
  return boost::make_shared<test::MemoryFs>(Path("/vault"));
}

// Each row is tried on both sides of its limit. With "5000" configured and 7 bytes needed,
// 5242880007 free bytes pass and 5242880006 throw DiskFull.
TEST(VerifyFreeSpaceTest, FreeSpaceAgainstTheMinimumOfTheOperation) {
  const std::uint64_t builtIn = GetDefaultMinimumDiskSpace();
  // Pins the built-in minimum at 500 MiB. The rows are computed from the function's own result, so
  // they would follow a changed default without failing.
  EXPECT_EQ(builtIn, 524288000u);
  struct Row {
    const char* name;
    std::optional<std::string> configured;
    std::string operation;
    std::uint64_t bytesNeeded;
    std::uint64_t required;  // the smallest free space that passes
  } rows[] = {
      {"built-in minimum plus the bytes needed", std::nullopt, "Backup", 1000, builtIn + 1000},
      {"configured minimum in MiB, 64-bit", std::string("5000"), "Backup", 7, 5000 * kMiB + 7},
      {"configured zero", std::string("0"), "Backup", 0, 0},
      {"\"null\" checks only the bytes needed", std::nullopt, "null", 4096, 4096},
      {"another operation keeps the built-in", std::string("5000"), "Restore", 0, builtIn},
      {"a value that is no integer keeps the built-in", std::string("lots"), "Backup", 0, builtIn},
      {"a negative value keeps the built-in", std::string("-5"), "Backup", 0, builtIn},
      {"a value beyond 64 bits of bytes keeps the built-in", std::string("9000000000000000000"), "Backup", 0, builtIn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Volume volume{row.configured, row.required};
    EXPECT_NO_THROW(VerifyFreeSpace(row.bytesNeeded, row.operation, VaultFs(), 1, volume.Probe()));
    // With nothing required there is no smaller amount to try: zero minus one would wrap to the
    // largest 64-bit value.
    if (row.required == 0) {
      continue;
    }
    volume.freeBytes = row.required - 1;
    const Exception e =
        ThrownError([&] { VerifyFreeSpace(row.bytesNeeded, row.operation, VaultFs(), 1, volume.Probe()); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::DiskFull);
    EXPECT_EQ(e.GetDescription(), "insufficient disk space on \"/vault\" to perform " + row.operation + "; actual: " +
                                      std::to_string(row.required - 1) + " expected: " + std::to_string(row.required));
  }
}

TEST(VerifyFreeSpaceTest, MissingOrUnreadableMinimumIsLoggedAtInfo) {
  LogCapture log;
  // Free space equals the built-in minimum exactly, so the call returns only if the unusable text
  // falls back to that minimum and adds nothing to it.
  Volume volume{std::string("lots"), GetDefaultMinimumDiskSpace()};
  VerifyFreeSpace(0, "Backup", VaultFs(), 1, volume.Probe());
  bool logged = false;
  for (const std::string& line : log.Messages("INFO")) {
    // A match at position 0 is a prefix test; the rest of the line is left open, and other INFO
    // lines may stand beside it.
    logged = logged || line.rfind("could not find disk space minimums: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST(VerifyFreeSpaceTest, TooFewInodesIsOnlyLogged) {
  struct Row {
    const char* name;
    std::uint64_t total;
    std::uint64_t free;
    bool logged;
  } rows[] = {
      {"fewer free than needed", 1000, 4, true},
      {"exactly as many as needed", 1000, 5, false},
      {"a file system that counts none", 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // The bytes suffice exactly, which leaves the inodes to decide. Five are needed: 4 free of
    // 1000 logs an error, 5 free does not, and a total of 0 logs nothing although 0 is below 5.
    Volume volume{std::nullopt, GetDefaultMinimumDiskSpace(), row.total, row.free};
    EXPECT_NO_THROW(VerifyFreeSpace(0, "Restore", VaultFs(), 5, volume.Probe()));
    const auto errors = log.Messages("ERROR");
    // Fatal on a mismatch, so errors[0] below is not read from an empty list.
    ASSERT_EQ(errors.size(), row.logged ? 1u : 0u);
    if (row.logged) {
      EXPECT_EQ(errors[0],
                "insufficient file system inodes (less than 1 percent) on \"/vault\" to perform Restore; "
                "available inode num: 4 total FS inode num: 1000; required inode num: 5");
    }
  }
}

TEST(VerifyFreeSpaceTest, FailedQueryPassesUnchanged) {
  LogCapture log;
  Volume volume;
  DiskSpaceProbe probe = volume.Probe();
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit a callback returning a byte count.
  probe.freeBytes = [](const Path&) -> std::uint64_t {
    throw Exception("statvfs", "statvfs", 1, ExCode::OsCallFailed, std::string("gone"));
  };
  ExpectError([&] { VerifyFreeSpace(0, "Backup", VaultFs(), 1, probe); }, ExCode::OsCallFailed, "gone");
  // Comparing the whole list also proves that the failure is logged once, not again on its way to
  // the caller.
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Exception: checking free disk space: gone"});
}

// One operation's checks read the configured minimum once, however many there are; each asks the volume alone: the
// held folder's in one query where the probe has one, the path's where it has none or the file system holds no
// folders. The outcome is VerifyFreeSpace's either way.
TEST(VerifyFreeSpaceTest, AnOperationsChecksReadTheMinimumOnceAndTheVolumeEachTime) {
  Volume volume{std::string("1"), kMiB};
  int minimumReads = 0;
  int pathQueries = 0;
  int heldQueries = 0;
  DiskSpaceProbe probe = volume.Probe();
  // Replaces the volume's own callback with one that counts. The counters are captured by
  // reference, so setting them to zero for each row is enough and the callbacks stay in place.
  probe.minimums = [&] {
    ++minimumReads;
    boost::property_tree::ptree section;
    section.put("Backup", *volume.configured);
    return section;
  };
  probe.freeBytes = [&](const Path&) {
    ++pathQueries;
    return volume.freeBytes;
  };
  struct Row {
    const char* name;
    bool heldQuery;     // the probe has a query of a held folder
    // When false the held query is still called and answers false, after which the path is asked.
    // Two checks then count two queries of each kind.
    bool holdsFolders;  // and the file system answers it
    int pathQueries;
    int heldQueries;
  } rows[] = {
      {"the held folder's volume in one query", true, true, 0, 2},
      {"a file system that holds no folders", true, false, 2, 2},
      {"a probe without a query of a held folder", false, false, 2, 0},
  };
  const AbstractFsPtr fs = VaultFs();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    minimumReads = pathQueries = heldQueries = 0;
    // The probe is shared by the rows, so the query set by an earlier row has to go before the row
    // that tests a probe without one.
    probe.heldVolume = nullptr;
    if (row.heldQuery) {
      probe.heldVolume = [&](AbstractFs&, int folder, const Path& path, AbstractFs::VolumeSpace& out) {
        ++heldQueries;
        EXPECT_EQ(folder, 7);
        EXPECT_EQ(path.ToString(), "/vault");
        out.freeBytes = volume.freeBytes;
        return row.holdsFolders;
      };
    }
    const FreeSpaceCheck check("Backup", probe);
    EXPECT_EQ(check.Minimum(), kMiB);
    // Free space changes between two calls on the same check: 1048586 bytes cover the 1048576
    // minimum plus 10, and 1048585 do not. An answer kept from the first call would let the second
    // pass.
    volume.freeBytes = kMiB + 10;
    EXPECT_NO_THROW(check.Verify(10, *fs, 7, Path("/vault"), 1));
    volume.freeBytes = kMiB + 9;
    test::ExpectError([&] { check.Verify(10, *fs, 7, Path("/vault"), 1); }, ExCode::DiskFull,
                      "insufficient disk space on \"/vault\" to perform Backup; actual: " + std::to_string(kMiB + 9) +
                          " expected: " + std::to_string(kMiB + 10));
    EXPECT_EQ(minimumReads, 1);
    EXPECT_EQ(pathQueries, row.pathQueries);
    EXPECT_EQ(heldQueries, row.heldQueries);
  }
}

TEST(VerifyFreeSpaceTest, SystemProbeReadsTheRealVolume) {
  // The process-wide configuration holds no document here: the built-in minimum against the real free space.
  test::TempFolder folder("bundles-space");
  const auto fs = boost::make_shared<test::MemoryFs>(Path(folder.Get().string()));
  // "null" adds no minimum, so a need of zero passes however full the real disk is.
  EXPECT_NO_THROW(VerifyFreeSpace(0, "null", fs, 0));
  // Half of the 64-bit range, about 9.2 exabytes, is more than a real volume has free, yet small
  // enough that adding a minimum would not wrap.
  ExpectError([&] { VerifyFreeSpace(~std::uint64_t{0} / 2, "null", fs, 0); }, ExCode::DiskFull);
  // The same volume through a folder the local file system holds open.
  WindowsFs local(Path(folder.Get().string()));
  const int held = local.OpenFolder(Path(folder.Get().string()));
  const DiskSpaceProbe system = DiskSpaceProbe::System();
  const FreeSpaceCheck check("null", system);
  EXPECT_NO_THROW(check.Verify(0, local, held, Path(folder.Get().string()), 0));
  ExpectError([&] { check.Verify(~std::uint64_t{0} / 2, local, held, Path(folder.Get().string()), 0); },
              ExCode::DiskFull);
  // Closed only after both checks, which query the volume through this open folder.
  local.CloseFolder(held);
}

TEST(GetBundleIdTest, TenDigitNamesOnly) {
  struct Row {
    const char* path;
    std::int64_t id;
  } rows[] = {
      {"BACKUPS/v2.0/V/BUNDLES/0000000000", 0},
      {"BACKUPS/v2.0/V/BUNDLES/0000000042", 42},
      {"9999999999", 9999999999},
      {"BUNDLES/000000042", -1},
      {"BUNDLES/00000000042", -1},
      {"BUNDLES/00000a0042", -1},
      {"BUNDLES/0000000042.tmp", -1},
      {"BUNDLES/", -1},
      {"", -1},
  };
  LogCapture log;
  int invalid = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(GetBundleId(Path(row.path, PathStyle::Storage)), row.id);
    // Zero is a valid id, so only negative results count as refusals. The total is compared with
    // the warnings: one for each refused name, none for an accepted one.
    invalid += row.id < 0 ? 1 : 0;
  }
  const auto warnings = log.Messages("WARN");
  ASSERT_EQ(static_cast<int>(warnings.size()), invalid);
  // Warnings keep the order of the rows, and the nine-digit name is the first one refused.
  EXPECT_EQ(warnings[0], "Unable to parse bundle ID from name {name=BUNDLES/000000042}");
}

TEST(UploadHelpersTest, WorkerThreadCountFromProcessors) {
  // Indexed by the number of processors: half of them, rounded up, at most 4. Thus 5 gives 3 and 9
  // gives 4, while 0 gives 4 as well.
  const int expected[] = {4, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4};
  for (unsigned processors = 0; processors <= 10; ++processors) {
    EXPECT_EQ(GetWorkerThreadCount(processors), expected[processors]) << processors << " processors";
  }
  EXPECT_EQ(GetWorkerThreadCount(256), 4);
  EXPECT_GE(GetWorkerThreadCount(), 1);
  EXPECT_LE(GetWorkerThreadCount(), 4);
}

// Pinned to one processor (as taskset pins a process), the pools count that one, not the machine's.
TEST(UploadHelpersTest, DefaultCountsFollowTheProcessorsTheThreadMayRunOn) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor the thread is already allowed to use; pinning to one outside that
  // set could be refused.
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&one) == 0; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &one);
    }
  }
  bool pinned = false;
  int workers = 0;
  int uploaders = 0;
  // A thread of its own takes the pinning, so the thread running the tests keeps its processors
  // for the tests that follow.
  std::thread thread([&] {
    pinned = ::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one) == 0;
    workers = WorkerThreads::DefaultCount();
    uploaders = GetWorkerThreadCount();
  });
  thread.join();
  // Checked after the join, when the thread's results may be read, and before the counts, which
  // mean nothing if the pinning failed.
  ASSERT_TRUE(pinned);
  EXPECT_EQ(workers, 1);
  EXPECT_EQ(uploaders, 1);
}

// Quotes go only as a pair at both ends, and inner ones stay. A lone quote is both first and last
// character, so it yields an empty string.
TEST(UploadHelpersTest, StripQuotes) {
  struct Row {
    const char* text;
    const char* stripped;
  } rows[] = {
      {"\"abc-123\"", "abc-123"}, {"\"abc", "\"abc"}, {"abc\"", "abc\""}, {"", ""}, {"\"", ""}, {"\"\"", ""},
      {"a\"b\"c", "a\"b\"c"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(string::StripQuotes(row.text), row.stripped) << row.text;
  }
}

TEST(UploadHelpersTest, DigestHexOfTheFirstBytes) {
  const MemoryBuffer buffer(std::string("abcdef"), true, true);
  // The expected text is the MD5 of "abc", so the bytes after the third must not enter the digest.
  // A length of zero gives the MD5 of empty input, not an error.
  EXPECT_EQ(crypto::GetDigestHex(buffer, 3, 4), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(crypto::GetDigestHex(buffer, 0, 4), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace zel
