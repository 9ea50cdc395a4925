// Existing folders a restore without overwrite opens to their owner for their contents: the mode the restore gives
// back at the end, and the mark of the earlier mode a run leaves on such a folder until then (trusted by the next run
// only where the restore's key gives its value for that folder, and only for a pair of modes a restore opens to).

#include "restore/MadeMarkKey.h"
#include "restore/RestoreDestination.h"
#include "restore/RestoreTestSupport.h"

#include "fs/WindowsFs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::RestoreRun;
using test::RestoreWorld;
using test::UnixAttributes;
using test::WithoutReadingAnyFolder;
using ::testing::ElementsAre;

constexpr const char* kOpenedMark = RestoreDestination::OPENED_MARK;

// An existing folder a restore without overwrite opened to its owner gets its earlier mode back only while it still has
// the mode the restore gave it: a mode its owner gave it meanwhile (narrower or wider, or one that takes their reading
// away) is theirs, and stays; its mark goes either way where the folder can still be read.
TEST(RestoreOpenedFolderTest, AnOpenedFolderWhoseOwnerChangedItsModeMeanwhileKeepsThatMode) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> meanwhile;  // the mode its owner gives it while its file is made
    std::uint32_t mode;                      // the folder's in the end
    bool markGoes;  // not where the folder can no longer be read: it says nothing, and the next run drops it
  } rows[] = {
      {"left as the restore opened it", std::nullopt, 0555, true},
      {"narrowed by its owner", 0700, 0700, true},
      {"opened wider by its owner", 0775, 0775, true},
      {"its reading taken away by its owner", 0300, 0300, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
    world.AddFile(Path("/data/x"), "f", "in line");
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    stdfs::create_directories(x);
    stdfs::permissions(x, static_cast<stdfs::perms>(0555));
    bool changed = false;
    world.mDestinationFs->beforeCreate = [&](const Path& path) {
      if (row.meanwhile && !changed && stdfs::path(path.ToString()).parent_path() == x) {
        changed = true;
        stdfs::permissions(x, static_cast<stdfs::perms>(*row.meanwhile));
      }
    };
    std::unique_ptr<RestoreRun> run;
    {
      const WithoutReadingAnyFolder anotherUser;
      run = world.Restore();
    }
    ASSERT_TRUE(run->Succeeded());
    EXPECT_EQ(changed, row.meanwhile.has_value());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(x / "f"), "in line");
    EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(row.mode));
    EXPECT_EQ(::getxattr(x.c_str(), kOpenedMark, nullptr, 0) == -1, row.markGoes);
    std::error_code gone;
    stdfs::permissions(x, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
  }
}

// A folder opened for its contents that cannot be reached at the end because something else took its place meanwhile (a
// folder of its own that denies reading, a link to the very folder moved aside, nothing) is not taken for one whose
// owner changed its mode: it does not count, its record is the error a restore with overwrite reports for the same
// thing, and the folder moved aside keeps the mode it had.
TEST(RestoreOpenedFolderTest, AnOpenedFolderReplacedMeanwhileIsAnErrorAsWithOverwrite) {
  enum class InItsPlace { UnreadableFolder, LinkToIt, Nothing };
  const struct {
    const char* name;
    InItsPlace inItsPlace;
    const char* fileError;  // its file, whose folder's sync at the end does not reach it
    const char* error;
  } rows[] = {
      {"a folder denying reading", InItsPlace::UnreadableFolder, "101 /data/x/f 3015", "101 /data/x 3020"},
      {"a link to the folder moved aside", InItsPlace::LinkToIt, "101 /data/x/f 3022", "101 /data/x 3034"},
      {"nothing", InItsPlace::Nothing, "101 /data/x/f 3020", "101 /data/x 3018"},
  };
  for (const auto& row : rows) {
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (overwrite ? ", overwrite on" : ", overwrite off"));
      RestoreWorld world;
      world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
      world.AddFile(Path("/data/x"), "f", "in line");
      world.AddDirectory(Path("/data"), "z", UnixAttributes(040755, 1600000000));
      world.AddFile(Path("/data/z"), "g", "in z");
      world.Finish();
      const stdfs::path x = world.Restored("/data/x");
      const stdfs::path aside = world.Restored("/data/x.aside");
      stdfs::create_directories(x);
      stdfs::permissions(x, static_cast<stdfs::perms>(0555));
      bool replaced = false;
      stdfs::perms movedAside = stdfs::perms::none;  // the mode the folder had as it was moved aside
      world.mOnCounted = [&](const std::string& path) {
        if (replaced || path != "/data/z") {
          return;
        }
        replaced = true;
        movedAside = stdfs::status(x).permissions() & stdfs::perms::all;
        stdfs::rename(x, aside);
        if (row.inItsPlace == InItsPlace::UnreadableFolder) {
          stdfs::create_directory(x);
          stdfs::permissions(x, static_cast<stdfs::perms>(0300));
        } else if (row.inItsPlace == InItsPlace::LinkToIt) {
          stdfs::create_directory_symlink(aside, x);
        }
      };
      VaultRestoreEngine::Settings settings = world.MakeSettings();
      settings.mOverwriteFiles = overwrite;
      std::unique_ptr<RestoreRun> run;
      {
        const WithoutReadingAnyFolder anotherUser;
        run = world.Restore(settings);
      }
      ASSERT_TRUE(run->Succeeded());
      EXPECT_TRUE(replaced);
      EXPECT_THAT(run->Errors(), ElementsAre(row.fileError, row.error));
      EXPECT_THAT(run->report.Counted(), ElementsAre("/data/z", "/data/z/g"));
      EXPECT_EQ(stdfs::status(aside).permissions() & stdfs::perms::all, movedAside);
      std::error_code gone;
      stdfs::permissions(x, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
      stdfs::permissions(aside, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
    }
  }
}

// The mark of the earlier mode a killed run left on a folder it opened (the folder 0755 now, recorded 0500) gives the
// next run, without overwrite, that earlier mode only where its value is the one the restore's key gives for that very
// folder, and only for a pair of modes a restore opens to (the earlier one with its owner's bits added): a mark made
// up, read off another folder, under a key that is gone, or of another pair, says nothing; the folder keeps its mode
// and the mark goes.
TEST(RestoreOpenedFolderTest, AnOpenedMarkCountsOnlyUnderTheRestoresKeyForAPairItOpensTo) {
  enum class Mark { Genuine, OfAnotherPair, MadeUp, OfAnotherFolder, KeyGone };
  const struct {
    const char* name;
    Mark mark;
    std::uint32_t mode;  // the folder's in the end
  } rows[] = {
      {"the restore's own mark", Mark::Genuine, 0555},
      {"a pair of modes no restore opens to (0777 opened to 0755)", Mark::OfAnotherPair, 0755},
      {"a value made up", Mark::MadeUp, 0755},
      {"the value of another folder's mark", Mark::OfAnotherFolder, 0755},
      {"the key gone", Mark::KeyGone, 0755},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    world.AddDirectory(Path("/data"), "x", UnixAttributes(040500, 1600000000));
    world.AddFile(Path("/data/x"), "f", "in line");
    world.Finish();
    const stdfs::path x = world.Restored("/data/x");
    const stdfs::path y = world.Restored("/data/y");
    stdfs::create_directories(x);
    stdfs::create_directories(y);
    stdfs::permissions(x, static_cast<stdfs::perms>(0755));
    struct stat status {};
    const stdfs::path& macOf = row.mark == Mark::OfAnotherFolder ? y : x;
    ASSERT_EQ(::stat(macOf.c_str(), &status), 0);
    const std::string pair = row.mark == Mark::OfAnotherPair ? "0777 0755" : "0555 0755";
    std::string mac;
    {
      MadeMarkKey key(boost::make_shared<WindowsFs>(Path(world.VaultFolder().string())),
                      static_cast<std::uint32_t>(::geteuid()));
      mac = key.ValueFor(status.st_ino, "opened " + pair + " " + macOf.string());
    }
    ASSERT_EQ(mac.size(), MadeMarkKey::VALUE_DIGITS);
    if (row.mark == Mark::MadeUp) {
      mac = std::string(MadeMarkKey::VALUE_DIGITS, 'a');
    }
    if (row.mark == Mark::KeyGone) {
      ASSERT_TRUE(stdfs::remove(world.VaultFolder() / MadeMarkKey::FILE_NAME));
    }
    const std::string value = pair + " " + mac;
    ASSERT_EQ(::setxattr(x.c_str(), kOpenedMark, value.data(), value.size(), 0), 0);

    std::unique_ptr<RestoreRun> run;
    {
      const WithoutReadingAnyFolder anotherUser;
      run = world.Restore();
    }
    ASSERT_TRUE(run->Succeeded());
    EXPECT_THAT(run->Errors(), ElementsAre());
    EXPECT_EQ(ReadRaw(x / "f"), "in line");
    EXPECT_EQ(stdfs::status(x).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(row.mode));
    EXPECT_EQ(::getxattr(x.c_str(), kOpenedMark, nullptr, 0), -1);
    std::error_code gone;
    stdfs::permissions(x, stdfs::perms::owner_all, stdfs::perm_options::add, gone);
  }
}

}  // namespace
}  // namespace zel
