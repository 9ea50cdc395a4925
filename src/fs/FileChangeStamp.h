#pragma once

// zel::FileChangeStamp: what tells that a file's content may have changed beyond its size and its metadata: the
// modification and status-change times at the file system's full precision, and the file's number on its device.
// A content change moves the status-change time whatever the modification time is set to afterwards (archive
// tools, `touch -r`), and the full-precision times tell apart two writes within one second.
//
// Unknown values: a time that is absent (a file system that keeps none, a time beyond what 64-bit nanoseconds hold,
// or a record written before stamps were kept) and an inode of 0 (unknown, or a number the file system does not
// keep stable, such as a network or user-space file system that numbers files anew on every mount). Each value is
// compared only where both sides know it, so an unknown value never makes a file look changed; the size and
// metadata comparison still applies.
//
// A stamp read close after the change it shows cannot be trusted: file systems take their times from a clock that
// moves in ticks (on kernels before 6.13, 1 to 10 ms: HZ=1000 to HZ=100), so a change within the tick of the one
// before it leaves both times as they were; a file system that keeps coarser times (whole seconds, or two) leaves
// them as they were for any change within the same step; and a network or user-space file system stamps them with
// its server's clock, which may stand behind or ahead of this machine's. SettledAt tells whether a status read in a
// look (this machine's clocks read around it) can be trusted on its own (by Window), SettledSince whether it can from
// an earlier look at the same status, SettlesAfter when a status looked at will be; ForStorage gives the stamp to keep
// for a status read in a look.
//
// A status-change time ahead of this machine's clock (a file written while the clock ran ahead: a clock set back
// since, a virtual machine reverted, a FAT disk stamped by a device whose clock runs ahead) is never trusted: where
// this machine's clock stamps the times, a change made once it reaches that time's step leaves the time as it is, and
// a server's clock may stand ahead as far. Where this machine's clock stamps them, a time at least Window ahead of a
// look still tells that no change came during the look (AheadAt: the change would have moved the time back), so a
// reading between two such looks is whole; its stamp is kept early all the same, and the file is read again until
// a reading starts once the clock has passed the time by Window (a time years ahead: at every backup until then).
//
// A plain value; one thread at a time per object.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <time.h>

namespace zel {

struct FileChangeStamp {
  std::optional<std::int64_t> mtimeNs;  // nanoseconds since 1970-01-01 UTC
  std::optional<std::int64_t> ctimeNs;  // status-change time, nanoseconds since 1970-01-01 UTC
  std::uint64_t device = 0;             // the device of the inode below (0 with it)
  std::uint64_t inode = 0;              // 0: unknown, or not stable on its file system
  // The step of the times on their file system where its type is known to keep coarse times (FAT: two seconds),
  // in nanoseconds; 0: not known, the times tell (Granularity). Never stored, never compared.
  std::int64_t granularityNs = 0;
  // How far the clock that stamps the times may stand from this machine's, either way: a file system whose times
  // come from a server (kServerClockAllowanceNs); 0 for a local one, whose times come from this machine's clock.
  // Never stored, never compared.
  std::int64_t clockAllowanceNs = 0;

  static constexpr std::int64_t kSecondNs = 1000000000;

  // A value known on both sides differs (the device is never compared: its number may change across reboots).
  bool Differs(const FileChangeStamp& other) const {
    const auto differ = [](const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
      return a && b && *a != *b;
    };
    return differ(mtimeNs, other.mtimeNs) || differ(ctimeNs, other.ctimeNs) ||
           (inode != 0 && other.inode != 0 && inode != other.inode);
  }

  // The moment on the clock that file systems stamp their times with (the real-time clock), in nanoseconds since
  // 1970.
  static std::int64_t Now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  // A clock that is never set or stepped (the time since boot, suspend included), in nanoseconds.
  static std::int64_t SteadyNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

  // This machine's clocks read around one look at a status: Now just before the status is read and just after it
  // is, and SteadyNow at the same two moments. The change a status shows came before `after`.
  struct Look {
    std::int64_t before = 0;
    std::int64_t after = 0;
    std::int64_t steadyBefore = 0;
    std::int64_t steadyAfter = 0;
  };

  // How close after a status change a stamp is not trusted: twice the coarsest tick (10 ms at HZ=100), for a tick
  // that comes late, and for a status-change time taken from the clock's previous tick.
  static constexpr std::int64_t kRacyWindowNs = 20000000;

  // The allowance for a server's clock (clockAllowanceNs) on network and user-space file systems: what clocks kept
  // by NTP, or by hand within a few seconds, differ by. See SettledAt for a server whose clock stands farther off.
  static constexpr std::int64_t kServerClockAllowanceNs = 3 * kSecondNs;

  // The coarsest step a file system's times take: FAT's two seconds. The longest wait for a status to settle
  // (SettlesAfter) follows from it.
  static constexpr std::int64_t kCoarsestStepNs = 2 * kSecondNs;

  // The step of the stamp's times: granularityNs, but at least a second when none of the times it knows carries a
  // sub-second part (file systems that keep whole seconds: ext4 with 128-byte inodes, ext3, HFS+, ISO 9660, and
  // network or user-space file systems over them or with a protocol of whole seconds, such as SFTP), and at least
  // two where such times come from a server (clockAllowanceNs), whose disk may keep FAT's steps of two seconds; 0
  // for times of a finer step (the clock's tick, kRacyWindowNs, is all there is) and for a stamp without times. Both
  // times must be whole, so that a modification time set to a whole second (by an archive tool, touch -d) alone does
  // not count.
  std::int64_t Granularity() const {
    const bool whole =
        (mtimeNs || ctimeNs) && (!mtimeNs || *mtimeNs % kSecondNs == 0) && (!ctimeNs || *ctimeNs % kSecondNs == 0);
    if (!whole) {
      return granularityNs;
    }
    return std::max(granularityNs, clockAllowanceNs > 0 ? kCoarsestStepNs : kSecondNs);
  }

  // How long after a look at a status the step that its status-change time lies in has surely ended on the clock
  // that stamped it, whatever that clock's distance from this machine's: the change it shows came before the look,
  // so that clock read at least the status-change time then. The step of the times and the clock's tick.
  std::int64_t Step() const {
    std::int64_t step = 0;
    return __builtin_add_overflow(Granularity(), kRacyWindowNs, &step) ? std::numeric_limits<std::int64_t>::max()
                                                                       : step;
  }

  // The distance from the status-change time within which a moment of this machine's clock is too close to it for
  // a status read then to be trusted: Step and the allowance for a server's clock (clockAllowanceNs). A change may
  // follow the one the status shows within the same step or tick and leave the stamp as it is, and where the
  // server's clock lags, its step ends later than this machine's clock says.
  std::int64_t Window() const {
    std::int64_t window = 0;
    return __builtin_add_overflow(Step(), clockAllowanceNs, &window) ? std::numeric_limits<std::int64_t>::max()
                                                                     : window;
  }

  // A status read in the look can be trusted on its own: its status-change time lies at least Window before the
  // look began. True without a status-change time: there is nothing to wait for. Never for a time ahead of the look
  // (see the comment at the top): a server's, SettledSince may tell from two looks; this machine's, only the clock
  // passing it.
  bool SettledAt(const Look& look) const {
    if (!ctimeNs) {
      return true;
    }
    std::int64_t age = 0;
    return __builtin_sub_overflow(look.before, *ctimeNs, &age) ? look.before > *ctimeNs : age >= Window();
  }

  // On a file system whose times come from this machine's clock: the status-change time lies at least Window after
  // the look ended, so a change made during the look would have moved it back. Not a settled status: its stamp is
  // not to be trusted (the clock reaches that time later). False for a server's times and without a status-change
  // time.
  bool AheadAt(const Look& look) const {
    if (!ctimeNs || clockAllowanceNs != 0) {
      return false;
    }
    std::int64_t lead = 0;
    return __builtin_sub_overflow(*ctimeNs, look.after, &lead) ? *ctimeNs > look.after : lead >= Window();
  }

  // A status read in the look `now` shows the status-change time that one read in the earlier look did, and Step
  // has passed on both of this machine's clocks from the end of that look to the start of this one: the change came
  // before the earlier look ended, so the clock that stamped it read at least that time then, and the step the time
  // lies in has ended on that clock since, wherever it stands (a clock set forward meanwhile does not count). That
  // holds for a server's clock; this machine's clock, which stamps the times of its own file systems, may stand
  // behind a time it stamped before it was set back, and tells itself whether it has passed it: SettledAt now.
  bool SettledSince(const Look& earlier, std::optional<std::int64_t> ctimeThen, const Look& now) const {
    if (SettledAt(now)) {
      return true;
    }
    std::int64_t since = 0;
    std::int64_t steadySince = 0;
    return clockAllowanceNs != 0 && ctimeNs && ctimeNs == ctimeThen &&
           !__builtin_sub_overflow(now.before, earlier.after, &since) && since >= Step() &&
           !__builtin_sub_overflow(now.steadyBefore, earlier.steadyAfter, &steadySince) && steadySince >= Step();
  }

  // The moment of the steady clock (SteadyNow) from which a status showing this stamp, read in the look, can be
  // read again and checked: the look's end when the stamp has no status-change time. A server's time: SettledSince
  // that look, at most Step after it. This machine's: SettledAt once this machine's clock has passed the time by
  // Window, less than twice Window after the look; at once when the time is AheadAt the look (a reading is whole
  // while it stays so).
  std::int64_t SettlesAfter(const Look& look) const {
    if (!ctimeNs || AheadAt(look)) {
      return look.steadyAfter;
    }
    // On this machine's clock: when the window from the status-change time has passed.
    std::int64_t settles = 0;
    if (__builtin_add_overflow(*ctimeNs, Window(), &settles)) {
      settles = std::numeric_limits<std::int64_t>::max();
    }
    std::int64_t wait = 0;
    if (__builtin_sub_overflow(settles, look.after, &wait)) {
      wait = settles > look.after ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    // A server's time settles from two looks a step apart; this machine's lies less than Window ahead of the look
    // (or it would be AheadAt), so the wait is under twice Window.
    std::int64_t twiceWindow = 0;
    if (__builtin_add_overflow(Window(), Window(), &twiceWindow)) {
      twiceWindow = std::numeric_limits<std::int64_t>::max();
    }
    wait = std::clamp<std::int64_t>(wait, 0, clockAllowanceNs != 0 ? Step() : twiceWindow);
    std::int64_t due = 0;
    return __builtin_add_overflow(look.steadyAfter, wait, &due) ? std::numeric_limits<std::int64_t>::max() : due;
  }

  // The stamp with its status-change time one nanosecond early, a value no status of the file will show, so that
  // the next backup reads the file again (never without the time: a stamp without one is compared once as before
  // and recorded); as it is without a status-change time. Kept for a status that could not be trusted.
  FileChangeStamp Early() const {
    FileChangeStamp stored = *this;
    if (ctimeNs) {
      stored.ctimeNs = *ctimeNs == std::numeric_limits<std::int64_t>::min() ? *ctimeNs + 1 : *ctimeNs - 1;
    }
    return stored;
  }

  // The stamp to keep for a status read in the look, without a reading that settled it: Early when it is not
  // SettledAt the look, since a change may follow within the same step or tick and leave the stamp as it is (or,
  // for a time ahead of the look, once the clock reaches it).
  FileChangeStamp ForStorage(const Look& look) const { return SettledAt(look) ? *this : Early(); }

  // The status changed at or after the start of that second (seconds since 1970); false when the status-change time
  // is not known.
  bool StatusChangedSince(std::int64_t seconds) const {
    if (!ctimeNs) {
      return false;
    }
    std::int64_t since = 0;
    if (__builtin_mul_overflow(seconds, kSecondNs, &since)) {
      return seconds < 0;
    }
    return *ctimeNs >= since;
  }

  // This stamp knows a value that stored lacks: worth recording over it.
  bool KnowsMoreThan(const FileChangeStamp& stored) const {
    return (mtimeNs && !stored.mtimeNs) || (ctimeNs && !stored.ctimeNs) || (inode != 0 && stored.inode == 0);
  }
};

}  // namespace zel
