#include "fs/FileStat.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(FileStatTest, FreshRecord) {
  const FileStat stat;
  EXPECT_EQ(stat.mMd5, "");
  EXPECT_TRUE(stat.mPath.IsEmpty());
  EXPECT_EQ(stat.mAttributeMask, 0u);
  EXPECT_EQ(stat.mSize, 0u);
  EXPECT_FALSE(stat.mIsEncrypted || stat.mIsMetadataFile || stat.mIsDirectory || stat.mIsSymlink || stat.mIsJunction);
  EXPECT_EQ(stat.mMimeType, "");
  EXPECT_TRUE(stat.mAttributes.mHasMtime);
}

TEST(FileStatTest, WindowsAttributesKeepOnlyTheirMask) {
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0x10, 0x80}, {0x21, 0x21}, {0x2027, 0x2027}, {0x100, 0x80}, {0x0, 0x80}, {0xFFFFFFFF, 0x20A7},
  };
  for (const auto& [given, kept] : rows) {
    FileStat stat;
    stat.mAttributes.mHasWattr = false;
    stat.SetWindowsAttributes(given);
    EXPECT_EQ(stat.mAttributes.mWattr, kept) << std::hex << given;
    EXPECT_FALSE(stat.mAttributes.mHasWattr);
  }
}

TEST(FileStatTest, MimeTypeFollowsTheFlagsInOrder) {
  struct Row {
    bool symlink, junction, directory;
    const char* mime;
  };
  const Row rows[] = {
      {false, false, false, "application/x-file"},        {false, false, true, "application/x-directory"},
      {true, false, false, "application/x-symlink-file"}, {true, false, true, "application/x-symlink-directory"},
      {false, true, true, "application/x-junction"},      {true, true, false, "application/x-symlink-file"},
  };
  for (const Row& row : rows) {
    FileStat stat;
    stat.mIsSymlink = row.symlink;
    stat.mIsJunction = row.junction;
    stat.mIsDirectory = row.directory;
    stat.UpdateMimeType();
    EXPECT_EQ(stat.mMimeType, row.mime);
  }
}

TEST(FileStatTest, AttributeMasks) {
  EXPECT_EQ(CapabilitiesToAttributeMask(0xC08B), 0x1BF0u);
  EXPECT_EQ(CapabilitiesToAttributeMask(0x1100), 0x0780u);
  EXPECT_EQ(CapabilitiesToAttributeMask(0), 0x0380u);
  EXPECT_EQ(CapabilitiesToAttributeMask(0x0070), 0x0387u);
  EXPECT_EQ(CapabilitiesToAttributeMask(0x0080 | 0x0100 | 0x0004 | 0x0200 | 0x0400 | 0x0800 | 0x2000), 0x0380u);

  FileStat stat;
  stat.AddAttributes(0x0003);
  EXPECT_TRUE(stat.HasAttributes(0x0001));
  EXPECT_TRUE(stat.HasAttributes(0x0003));
  EXPECT_FALSE(stat.HasAttributes(0x0005));
  EXPECT_TRUE(stat.HasAttributes(0));
}

// A value counts only where both sides know it: an unknown one (a record stored without it, a file system that
// keeps none) never makes a file look changed, and a stamp that knows more is worth recording.
TEST(FileChangeStampTest, OnlyValuesKnownOnBothSidesAreCompared) {
  const FileChangeStamp full{100, 200, 5, 42};
  const struct {
    const char* name;
    FileChangeStamp live;
    FileChangeStamp stored;
    bool differs;
    bool knowsMore;
  } rows[] = {
      {"equal", full, full, false, false},
      {"modification time differs in nanoseconds", {101, 200, 5, 42}, full, true, false},
      {"status-change time differs", {100, 201, 5, 42}, full, true, false},
      {"inode differs", {100, 200, 5, 43}, full, true, false},
      {"device alone differs", {100, 200, 6, 42}, full, false, false},
      {"stored without anything", full, {}, false, true},
      {"stored without inode", full, {100, 200, 0, 0}, false, true},
      {"stored without the modification time", full, {std::nullopt, 200, 5, 42}, false, true},
      {"live without times or inode", {}, full, false, false},
      {"live inode unknown, times differ", {100, 300, 0, 0}, full, true, false},
      {"live without the modification time, status-change time differs", {std::nullopt, 201, 5, 42}, full, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.live.Differs(row.stored), row.differs);
    EXPECT_EQ(row.stored.Differs(row.live), row.differs);
    EXPECT_EQ(row.live.KnowsMoreThan(row.stored), row.knowsMore);
  }
}

// The stamp kept for a status read at a moment: one whose status-change time lies within the window before that
// moment, or anywhere after it, is kept one nanosecond early, a value no status shows; the other values stay as they
// are. The window is the clock's tick (kRacyWindowNs) after the step of the stamp's times (none for times of
// nanoseconds, a second for times that carry no sub-second part, two for such times from a server, the file system's
// step where its type tells one: FAT's two seconds), and the allowance for a server's clock where the times come
// from one. A time ahead is never trusted: this machine's clock reaches it later, and a change made then may leave
// it as it is; a server's clock may stand ahead as far. Where the times come from this machine's clock, one at least
// the window ahead is AheadAt the look (a change during the look would have moved it back), and can be read at once.
// The window is measured from the clock read before the status; a time ahead, from the one read after it (a status
// read slowly may show a change made while it was read). A status not trusted can be read again and checked from
// SettlesAfter the look on: a server's a step and a tick after the look at most, this machine's once its clock has
// passed the time by the window (less than twice the window after the look).
TEST(FileChangeStampTest, AStampReadWithinTheWindowOfItsStatusChangeIsKeptSoThatItNeverMatches) {
  constexpr std::int64_t kChanged = 1700000000000000000;  // a whole second
  constexpr std::int64_t kWindow = FileChangeStamp::kRacyWindowNs;
  constexpr std::int64_t kSecond = 1000000000;
  const FileChangeStamp fine{kChanged - 5, kChanged, 5, 42};
  const FileChangeStamp whole{kChanged - 3 * kSecond, kChanged, 5, 42};
  const FileChangeStamp wholeWithoutModificationTime{std::nullopt, kChanged, 5, 42};
  const FileChangeStamp wholeModificationTimeOnly{kChanged - kSecond, kChanged + 7, 5, 42};
  const FileChangeStamp twoSeconds{kChanged, kChanged, 5, 42, 2 * kSecond};
  const FileChangeStamp twoSecondsWithHundredths{kChanged + 10000000, kChanged + 10000000, 5, 42, 2 * kSecond};
  constexpr std::int64_t kAllowance = FileChangeStamp::kServerClockAllowanceNs;
  const FileChangeStamp server{kChanged - 5, kChanged, 0, 42, 0, kAllowance};
  const FileChangeStamp serverOfWholeSeconds{kChanged, kChanged, 0, 42, kSecond, kAllowance};
  const struct {
    const char* name;
    FileChangeStamp live;
    std::int64_t moment;  // the clock read before the status
    bool trusted;
    std::int64_t readFor = 0;  // how long the status took to read
    bool ahead = false;        // AheadAt the look
  } rows[] = {
      {"read as the status changed", fine, kChanged, false},
      {"read a nanosecond short of the window", fine, kChanged + kWindow - 1, false},
      {"read at the end of the window", fine, kChanged + kWindow, true},
      {"read a second later", fine, kChanged + kSecond, true},
      {"status changed after the reading (a clock set back)", fine, kChanged - 1, false},
      // This machine's clock reaches a time ahead of it later on, and a change made then may leave it as it is.
      {"status changed the window and a nanosecond after the reading", fine, kChanged - kWindow - 1, false, 0, true},
      {"status changed an hour after the reading (written while the clock ran ahead)", fine, kChanged - 3600 * kSecond,
       false, 0, true},
      {"whole seconds, status changed a second and a half after the reading", whole, kChanged - 1500000000, false, 0,
       true},
      {"whole seconds, status changed a second after the reading", whole, kChanged - kSecond, false},
      {"steps of two seconds, status changed a second and a half after the reading", twoSeconds, kChanged - 1500000000,
       false},
      {"status changed 30 ms after the look began, while a status read for 60 ms", fine, kChanged - 30000000, false,
       60000000},
      {"whole seconds, read 0.35 s into the second", whole, kChanged + 350000000, false},
      {"whole seconds, read a nanosecond short of the second and the window", whole, kChanged + kSecond + kWindow - 1,
       false},
      {"whole seconds, read at the end of the second and the window", whole, kChanged + kSecond + kWindow, true},
      {"a whole status-change time alone, read 0.35 s into the second", wholeWithoutModificationTime,
       kChanged + 350000000, false},
      {"a whole modification time beside a finer status-change time", wholeModificationTimeOnly, kChanged + 7 + kWindow,
       true},
      {"steps of two seconds, read 1.5 s after the step began", twoSeconds, kChanged + 1500000000, false},
      {"steps of two seconds, read at the end of the step and the window", twoSeconds, kChanged + 2 * kSecond + kWindow,
       true},
      {"steps of two seconds with hundredths, read 1.5 s after", twoSecondsWithHundredths,
       kChanged + 10000000 + 1500000000, false},
      {"a server's times, read 1.05 s after (its clock may lag)", server, kChanged + 1050000000, false},
      {"a server's times, read after the window and the allowance", server, kChanged + kWindow + kAllowance, true},
      {"a server's times ahead of the clock by less than the allowance", server, kChanged - kAllowance / 2, false},
      {"a server's whole seconds, read 1.05 s into the second", serverOfWholeSeconds, kChanged + 1050000000, false},
      {"a server's whole seconds, read after two seconds, the window and the allowance", serverOfWholeSeconds,
       kChanged + 2 * kSecond + kWindow + kAllowance, true},
      {"a server's whole seconds, read after one second, the window and the allowance (a FAT disk's steps)",
       serverOfWholeSeconds, kChanged + kSecond + kWindow + kAllowance, false},
      {"a server's times an hour ahead of the clock (a server whose clock runs ahead)", server,
       kChanged - 3600 * kSecond, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FileChangeStamp::Look look;
    look.before = look.steadyBefore = row.moment;
    look.after = look.steadyAfter = row.moment + row.readFor;
    const FileChangeStamp stored = row.live.ForStorage(look);
    EXPECT_EQ(stored.Differs(row.live), !row.trusted);
    EXPECT_EQ(stored.ctimeNs, row.trusted ? *row.live.ctimeNs : *row.live.ctimeNs - 1);
    EXPECT_EQ(stored.mtimeNs, row.live.mtimeNs);
    EXPECT_EQ(stored.inode, 42u);
    EXPECT_EQ(row.live.SettledAt(look), row.trusted);
    EXPECT_EQ(row.live.AheadAt(look), row.ahead);
    // A status not trusted at the look can be read again as it was and checked (SettledSince the look, or AheadAt)
    // from SettlesAfter the look on (by the steady clock, here the same as the other), and not a nanosecond before.
    if (!row.trusted) {
      const std::int64_t settles = row.live.SettlesAfter(look);
      EXPECT_GE(settles, look.steadyAfter);
      EXPECT_LE(settles - look.steadyAfter,
                row.live.clockAllowanceNs != 0 ? row.live.Step() : 2 * row.live.Window() - 1);
      const auto readable = [&](std::int64_t moment) {
        const FileChangeStamp::Look again{moment, moment, moment, moment};
        return row.live.SettledSince(look, row.live.ctimeNs, again) || row.live.AheadAt(again);
      };
      EXPECT_TRUE(readable(settles));
      if (settles > look.steadyAfter) {
        EXPECT_FALSE(readable(settles - 1));
      }
    }
  }
  // Without a status-change time there is nothing to hold back.
  const FileChangeStamp timeless{kChanged, std::nullopt, 0, 0};
  EXPECT_FALSE(timeless.ForStorage(FileChangeStamp::Look{kChanged, kChanged, 0, 0}).ctimeNs);
}

// A status read again as it was read at an earlier look settles a step and a tick after the end of that look where
// a server's clock stamped it: that clock read at least its status-change time then, wherever it stands from this
// one. Both of this machine's clocks must show that much time passed: one set forward meanwhile does not count. A
// status-change time the second look does not show is judged on its own, and so is one this machine's clock stamped:
// that clock may stand behind it (set back since), and only passing it tells.
TEST(FileChangeStampTest, AStatusReadAgainAsItWasSettlesAStepAfterTheEarlierLook) {
  constexpr std::int64_t kChanged = 1700000000000000000;  // a whole second
  constexpr std::int64_t kSecond = 1000000000;
  constexpr std::int64_t kTick = FileChangeStamp::kRacyWindowNs;
  constexpr std::int64_t kMs = 1000000;
  constexpr std::int64_t kBoot = 5000 * kSecond;  // the steady clock at the earlier look's start
  const FileChangeStamp serverAhead{
      kChanged - 5, kChanged + 3600 * kSecond, 0, 42, 0, FileChangeStamp::kServerClockAllowanceNs};
  const FileChangeStamp serverWhole{kChanged, kChanged, 0, 42, 0, FileChangeStamp::kServerClockAllowanceNs};
  const FileChangeStamp localWhole{kChanged, kChanged, 5, 42};
  const struct {
    const char* name;
    FileChangeStamp stamp;
    std::int64_t before;       // the earlier look: the clock before its status
    std::int64_t readFor;      // how long its status took
    std::int64_t again;        // the clock before the status of the look again
    std::int64_t steadyAgain;  // the steady clock then, from the earlier look's start
    std::int64_t ctimeThen;    // the status-change time the earlier look showed
    bool settled;
  } rows[] = {
      {"a server's time an hour ahead, read again a tick later", serverAhead, kChanged, 0, kChanged + kTick, kTick,
       kChanged + 3600 * kSecond, true},
      {"a server's time an hour ahead, read again a nanosecond sooner", serverAhead, kChanged, 0, kChanged + kTick - 1,
       kTick - 1, kChanged + 3600 * kSecond, false},
      {"a server's whole seconds, read again two seconds and a tick later", serverWhole, kChanged + 200 * kMs, 0,
       kChanged + 2220 * kMs, 2020 * kMs, kChanged, true},
      {"a server's whole seconds, this machine's clock set forward 2.5 s between the looks", serverWhole,
       kChanged + 200 * kMs, 0, kChanged + 2800 * kMs, 100 * kMs, kChanged, false},
      {"local whole seconds, a status read for 110 ms that shows a change made while it was read", localWhole,
       kChanged - 50 * kMs, 110 * kMs, kChanged + 970 * kMs, 1020 * kMs, kChanged, false},
      {"local whole seconds, the same read again a step after the status came", localWhole, kChanged - 50 * kMs,
       110 * kMs, kChanged + 1080 * kMs, 1130 * kMs, kChanged, true},
      // This machine's clock stamps this machine's times: until it has passed a time ahead of the earlier look by
      // the window, a change may still leave the time as it is, however long ago that look was.
      {"local whole seconds a second ahead of the earlier look, read again a step and a tick later", localWhole,
       kChanged - kSecond, 0, kChanged + kTick, kSecond + kTick, kChanged, false},
      {"local whole seconds an hour ahead of the earlier look, read again a minute later", localWhole,
       kChanged - 3600 * kSecond, 0, kChanged - 3540 * kSecond, 60 * kSecond, kChanged, false},
      {"local whole seconds a second ahead of the earlier look, read again once the clock passed them by the window",
       localWhole, kChanged - kSecond, 0, kChanged + kSecond + kTick, 2 * kSecond + kTick, kChanged, true},
      {"a server's whole seconds, another time than the earlier look showed", serverWhole, kChanged + 200 * kMs, 0,
       kChanged + 2220 * kMs, 2020 * kMs, kChanged - kSecond, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const FileChangeStamp::Look earlier{row.before, row.before + row.readFor, kBoot, kBoot + row.readFor};
    const FileChangeStamp::Look again{row.again, row.again, kBoot + row.steadyAgain, kBoot + row.steadyAgain};
    EXPECT_EQ(row.stamp.SettledSince(earlier, row.ctimeThen, again), row.settled);
    EXPECT_LE(row.stamp.SettlesAfter(earlier) - earlier.steadyAfter,
              row.stamp.clockAllowanceNs != 0 ? row.stamp.Step() : 2 * row.stamp.Window());
  }
}

}  // namespace
}  // namespace zel
