// crash_tests: crash consistency of the backup (and, with --restores, of the restore). Each trial changes a tree,
// starts a backup of it in a process of its own and kills that process with SIGKILL at a seeded random point of the
// run, then checks what a machine that loses power, and a new machine, find afterwards:
//   storage alone   a restore into a fresh vault cache (as on a new machine) of the newest snapshot whose
//                   vault-database archive is in storage succeeds and equals the tree of the last completed backup
//                   (the killed run's own tree when it got as far as uploading its archive);
//   next backup     a backup of the same tree with the machine's own cache succeeds without errors;
//   newest          a restore of that backup's snapshot with the machine's cache equals the tree.
// After the last trial, a restore into a fresh cache of the newest archive must equal the tree as well.
//
// The kill points: the child reports each stage the backup engine enters on a pipe ("BACKUP OPENING DB" ... "BACKUP
// SCHEDULING CLEANUP IF NEEDED"). The run is cut into six segments, from the start of the process to the first
// stage, from stage to stage, and from the last stage to the end of the process; a trial picks a segment (each once in
// every six trials, in a seeded order, so that the short closing steps, archiving and uploading the vault database,
// are hit as often as the long file phase, and a few trials cut the run in as many places) and a fraction of that
// segment's length in the last run that was not killed, and kills the child that long after the segment began. A child
// that ends first counts as a run to its end (and must have succeeded).
//
// The vault lies in local folders (storage and cache), with the tree, under the work folder, which must lie outside
// the temporary folder (the backup skips it); the work folder is emptied first (only one this program made). Each
// engine run is a child process (this program again) with its log in WORK/logs.
//
// Restore trials (--restores N): the tree gets many small files as well (so that a restore places them in several
// batches), an empty file, two links, copies of a few files (blocks that several files share) and 302 folders that
// deny their owner writing them (restored without the capabilities that pass modes, they are filled first and given
// their modes at the end of the walk), and after the backup trials the last completed snapshot is restored N times,
// each restore killed with SIGKILL at a seeded point past the first 0.4 of an uncut restore's length, into a fresh
// folder with the machine's cache. The restores take the rights in turn (Rights): root's, without those that pass
// modes, and without the one that sets "trusted." marks as well (the folders made on the way carry "user." marks).
// The one without those that pass modes restores over the complete restore the trial before left, without overwrite
// (killed past 0.4 of an uncut restore's length over a complete one): it opens the folders that deny their owner,
// marked with the mode each had, and the next run gives them that mode back. Then:
//   final names     every file, link and folder that carries its own name (not a scratch name of the restore's)
//                   is the tree's, whole and with its mode, owner and time (a folder's time aside): a restore puts
//                   a file under its name only once it is complete and has its attributes; where the kill cut the
//                   run short, a folder still as made on the way (0700, marked), or, by a restore that passes no
//                   modes, opened to its owner, is one still to get its mode, not a wrong one;
//   next restore    a restore of the same snapshot into the same folder, with the same rights, succeeds; the folder
//                   equals the tree, the folders made on the way to it have the tree's folders' modes and owners, no
//                   scratch name is left anywhere in it, and the cache keeps no page file of the block cache.
// A kill leaves every byte written visible: these trials say nothing of what reaches the disk before a name does.
//
// Power cuts (--device, --mount; PowerCutTest below): an ext4 file system on a loop device is shut down without a
// flush of its journal (EXT4_IOC_SHUTDOWN), as a power cut would leave it, then mounted again. Restores write into it:
// each file the run's report counted as restored must be there, whole, and no name may carry partial content. Backups
// (--backups N) keep their vault cache on it: after each cut the newest snapshot archived in storage must restore
// whole with the cache as the cut left it and from storage alone, and the next backup must succeed on that cache and
// restore the tree. --backup-cuts chooses where the backups are cut: just after the snapshot's completion, some time
// after its archive appears in storage, or inside a file of several bundles. The script power-cut-restore beside this
// file makes the file system, attaches it and detaches it however the run ends; it needs root.
//
//   crash_tests [--trials N] [--restores N] [--seed S] [--work DIR] [--segment NAME] [--password P]
//       the test (a seed from the clock unless given; it is printed); --segment kills every trial in that segment
//       ("db archive/upload", ...), to hunt a fault there; --password makes the volume an encrypted one; --restores
//       adds the restore trials
//   crash_tests --device LOOP --mount DIR [--trials N] [--backups N] [--backup-cuts LIST] [--seed S] [--work DIR]
//               [--password P]
//       the power cuts of the restore, --trials of them, then of the backup, --backups of them, over the ext4 file
//       system on LOOP, mounted at DIR (outside the work folder, which is emptied); LIST names the backups' cuts in
//       turn, by comma: "completion", "archive" (0, 100, 300, 1000 ms after the archive appears, in turn),
//       "archive:MS", "multi-bundle" (default: seeded points of the opening, search, file phase and closing)
//   crash_tests backup SOURCE STORAGE CACHE [PASSWORD]                  a child: one backup
//   crash_tests restore [--overwrite] [--passing-no-modes | --marking-as-a-user] STORAGE CACHE SNAPSHOT DESTINATION
//       [PASSWORD]
//       a child: one restore (with overwrite: over what the destination holds; with --passing-no-modes: without the
//       capabilities that pass folders' modes, as a user other than root; with --marking-as-a-user: without the one
//       that sets "trusted." marks as well); it prints each item its report counts as restored ("counted PATH") or
//       takes out of that count again ("uncounted PATH") as it happens
// Exit code: 0 when every check passed, 1 when one failed, 2 for a fault of the test itself, 77 when the power cuts
// cannot run on this machine (the file system cannot be mounted or shut down; the reason is printed).

#include "foundation/Exception.h"
#include "support/EngineRunner.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef STOW_CRASH_WORK
#define STOW_CRASH_WORK "crash-work"
#endif

namespace {

namespace stdfs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A child that runs longer than this is taken as hung: killed, and reported.
constexpr double kChildTimeoutSeconds = 300;

// ---- The children: one engine run each, reporting on standard output (the stages, the result and the errors) and
// logging on standard error.

void Say(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

int ReportResult(const zel::runner::RunResult& result) {
  for (const std::string& error : result.errors) {
    Say("error " + error);
  }
  Say("result " + std::to_string(result.snapshotId) + " " + std::to_string(result.errorCount));
  std::cerr << result.summary << "\n";
  return result.errorCount == 0 ? 0 : 1;
}

// The child meets folders' modes as a user other than root does: its capabilities to pass them are gone, for the
// threads it starts afterwards too (it starts none before), as for a service run without them. With marks too, it may
// set no "trusted." attribute either (CAP_SYS_ADMIN), as a user other than root: the restore marks the folders it
// makes on the way with "user." ones.
void DropPassingModes(bool marks) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[2]{};
  if (::syscall(SYS_capget, &header, sets) != 0) {
    throw std::runtime_error(std::string("capget: ") + std::strerror(errno));
  }
  std::vector<int> capabilities = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
  if (marks) {
    capabilities.push_back(CAP_SYS_ADMIN);
  }
  for (const int capability : capabilities) {
    sets[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    sets[CAP_TO_INDEX(capability)].permitted &= ~CAP_TO_MASK(capability);
  }
  if (::syscall(SYS_capset, &header, sets) != 0) {
    throw std::runtime_error(std::string("capset: ") + std::strerror(errno));
  }
}

int RunChild(const std::vector<std::string>& args) {
  zel::runner::LogToStandardError();
  try {
    if (args[0] == "backup" && (args.size() == 4 || args.size() == 5)) {
      return ReportResult(zel::runner::RunBackup(args[1], {args[2], args[3], args.size() == 5 ? args[4] : ""},
                                                 [](const std::string& stage) { Say("stage " + stage); }));
    }
    if (args[0] == "restore") {
      // Options first, then the positional arguments.
      zel::runner::RestoreOptions options;
      std::vector<std::string> positional;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--overwrite" && positional.empty()) {
          options.overwrite = true;
        } else if (args[i] == "--passing-no-modes" && positional.empty()) {
          DropPassingModes(false);
        } else if (args[i] == "--marking-as-a-user" && positional.empty()) {
          DropPassingModes(true);
        } else {
          positional.push_back(args[i]);
        }
      }
      // Each change of the report's count, as the report hears it: the parent learns what the run counted even
      // when it ends early, or never ends.
      options.onCount = [](const std::string& path, bool counted) {
        Say((counted ? "counted " : "uncounted ") + path);
      };
      if (positional.size() == 4 || positional.size() == 5) {
        return ReportResult(
            zel::runner::RunRestore({positional[0], positional[1], positional.size() == 5 ? positional[4] : ""},
                                    std::stoll(positional[2]), positional[3], options));
      }
    }
  } catch (const zel::Exception& e) {
    std::string text = e.GetFullDescription();
    std::replace(text.begin(), text.end(), '\n', ' ');
    Say("failed " + std::to_string(e.GetOriginatingErrorCode()) + " " + text);
    return 2;
  } catch (const std::exception& e) {
    Say(std::string("failed ") + e.what());
    return 2;
  }
  std::cerr << "crash_tests: bad child command\n";
  return 3;
}

// ---- Deterministic content and trees.

class Random {
 public:
  explicit Random(std::uint64_t seed) : mEngine(seed) {}
  std::uint64_t Below(std::uint64_t bound) { return mEngine() % bound; }
  double Unit() { return static_cast<double>(mEngine() >> 11) / static_cast<double>(1ull << 53); }
  // Log-uniform between low and high.
  std::uint64_t LogUniform(std::uint64_t low, std::uint64_t high) {
    const double value = std::exp(std::log(static_cast<double>(low)) +
                                  Unit() * (std::log(static_cast<double>(high)) - std::log(static_cast<double>(low))));
    return std::clamp(static_cast<std::uint64_t>(value), low, high);
  }
  // Random bytes, or lines of words that compress well.
  std::string Content(std::size_t size) {
    std::string out;
    out.reserve(size);
    if (Below(2) == 0) {
      while (out.size() < size) {
        const std::uint64_t word = mEngine();
        out.append(reinterpret_cast<const char*>(&word), sizeof word);
      }
    } else {
      static const std::array<const char*, 12> kWords = {"backup", "vault",   "bundle", "block",  "snapshot", "restore",
                                                         "folder", "archive", "cache",  "stored", "version",  "file"};
      while (out.size() < size) {
        out += kWords[Below(kWords.size())];
        out += Below(8) == 0 ? "\n" : " ";
        if (Below(16) == 0) {
          out += std::to_string(mEngine() % 100000);
        }
      }
    }
    out.resize(size);
    return out;
  }

 private:
  std::mt19937_64 mEngine;
};

// The tree a backup walks: files of a few bytes to a few MiB in nested folders, changed between trials by edits in
// place, appends, truncations, new files, copies, deletions and renames of files and folders. Every file written
// gets a modification time of its own, one second after the previous one, so that no change hides behind an
// unchanged size and time.
class Tree {
 public:
  Tree(stdfs::path root, Random& random) : mRoot(std::move(root)), mRandom(random) {}

  void Populate() {
    stdfs::create_directories(mRoot);
    for (int i = 0; i < 90; ++i) {
      NewFile();
    }
    stdfs::create_directories(mRoot / "empty");
  }

  // count small files (1 to 4 KiB) in folders of a hundred, under "many", with an empty file, a link to one of
  // them and one to nothing, and copies of a few of the tree's files (blocks that several files share).
  void PopulateSmall(int count) {
    const std::vector<stdfs::path> files = List(false);
    const stdfs::path first = WriteSmall(count);
    Write(mRoot / "many" / "empty.txt", "", std::ios::trunc);
    for (std::size_t i = 0; i < files.size() && i < 5; ++i) {
      const stdfs::path copy = mRoot / "many" / "copies" / ("c" + std::to_string(mNext++) + ".dat");
      stdfs::create_directories(copy.parent_path());
      stdfs::copy_file(files[i * files.size() / 5], copy);
      Touch(copy);
    }
    const std::vector<std::pair<std::string, std::string>> links = {
        {"to-a-file", first.lexically_relative(mRoot / "many").string()}, {"to-nothing", "nothing/here"}};
    for (const auto& [name, target] : links) {
      stdfs::create_symlink(target, mRoot / "many" / name);
      Touch(mRoot / "many" / name);
    }
    PopulateLocked();
  }

  // Folders that deny their owner writing them: "many/locked" (0500), "many/locked/inner" (0300) and 300 folders of
  // 0500 in it, with small files in each: a restore that passes no folder's mode (RunChild's --passing-no-modes) fills
  // them first and gives them their modes at the end of its walk, deepest first, so kills and cuts land in that window
  // and in that pass.
  void PopulateLocked() {
    const stdfs::path locked = mRoot / "many" / "locked";
    std::vector<stdfs::path> folders;
    for (int i = 0; i < 300; ++i) {
      folders.push_back(locked / "inner" / ("d" + std::to_string(i)));
      Write(folders.back() / ("l" + std::to_string(mNext++) + ".txt"), mRandom.Content(512), std::ios::trunc);
    }
    for (int i = 0; i < 10; ++i) {
      Write(locked / ("l" + std::to_string(mNext++) + ".txt"), mRandom.Content(1024), std::ios::trunc);
    }
    for (const stdfs::path& folder : folders) {
      stdfs::permissions(folder, static_cast<stdfs::perms>(0500));
    }
    stdfs::permissions(locked / "inner", static_cast<stdfs::perms>(0300));
    stdfs::permissions(locked, static_cast<stdfs::perms>(0500));
  }

  // count more small files (1 to 4 KiB) in folders of a hundred, under "many"; the first of them.
  stdfs::path WriteSmall(int count) {
    stdfs::path first;
    for (int i = 0; i < count; ++i) {
      const stdfs::path file =
          mRoot / "many" / ("s" + std::to_string(mSmallFolders + i / 100)) / ("s" + std::to_string(mNext++) + ".txt");
      Write(file, mRandom.Content(1024 + mRandom.Below(3 * 1024 + 1)), std::ios::trunc);
      first = first.empty() ? file : first;
    }
    mSmallFolders += (count + 99) / 100;
    return first;
  }

  // Applies changes changes; returns what they were, one word each.
  std::string Change(int changes) {
    std::string done;
    for (int i = 0; i < changes; ++i) {
      done += (done.empty() ? "" : " ") + ChangeOnce();
    }
    return done;
  }

 private:
  std::vector<stdfs::path> List(bool folders) const {
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::recursive_directory_iterator(mRoot)) {
      if (entry.is_directory() == folders && !entry.is_symlink()) {
        found.push_back(entry.path());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[mRandom.Below(items.size())];
  }

  std::size_t FileSize() {
    const std::uint64_t kind = mRandom.Below(10);
    if (kind < 6) {
      return mRandom.LogUniform(1, 16 << 10);
    }
    if (kind < 9) {
      return mRandom.LogUniform(16 << 10, 256 << 10);
    }
    return mRandom.LogUniform(256 << 10, 3 << 20);
  }

  // A folder for a new file: an existing one, or a new one below an existing one.
  stdfs::path Folder() {
    std::vector<stdfs::path> folders = List(true);
    folders.push_back(mRoot);
    stdfs::path folder = Pick(folders);
    if (mRandom.Below(5) == 0 && folder.lexically_relative(mRoot).string().size() < 40) {
      folder /= "d" + std::to_string(mNext++);
    }
    return folder;
  }

  void Touch(const stdfs::path& file) {
    const struct timespec times[2] = {{kFirstTime + mNext, 0}, {kFirstTime + mNext, 0}};
    ++mNext;
    if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("cannot set the times of " + file.string() + ": " + std::strerror(errno));
    }
  }

  void Write(const stdfs::path& file, const std::string& content, std::ios::openmode mode) {
    stdfs::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary | mode);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) {
        throw std::runtime_error("cannot write " + file.string());
      }
    }
    Touch(file);
  }

  void NewFile() {
    Write(Folder() / ("f" + std::to_string(mNext++) + ".dat"), mRandom.Content(FileSize()), std::ios::trunc);
  }

  std::string ChangeOnce() {
    const std::vector<stdfs::path> files = List(false);
    const std::vector<stdfs::path> folders = List(true);
    std::uint64_t kind = mRandom.Below(100);
    std::uint64_t bytes = 0;
    for (const stdfs::path& file : files) {
      bytes += stdfs::file_size(file);
    }
    if (files.size() < 20) {
      kind = 50;  // a new file
    } else if (bytes > kMostBytes) {
      kind = 75;  // a deletion: many trials keep the tree (and their run time) about the size it began with
    }
    if (kind < 25) {
      const stdfs::path& file = Pick(files);
      std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
      const std::uint64_t size = stdfs::file_size(file);
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 + mRandom.Below(4096)));
      io.seekp(static_cast<std::streamoff>(size > length ? mRandom.Below(size - length + 1) : 0));
      const std::string bytes = mRandom.Content(length);
      io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      io.close();
      Touch(file);
      return "edit";
    }
    if (kind < 35) {
      Write(Pick(files), mRandom.Content(FileSize()), std::ios::app);
      return "append";
    }
    if (kind < 45) {
      const stdfs::path& file = Pick(files);
      const std::uint64_t size = stdfs::file_size(file);
      stdfs::resize_file(file, size == 0 || mRandom.Below(4) == 0 ? 0 : mRandom.Below(size));
      Touch(file);
      return "truncate";
    }
    if (kind < 62) {
      NewFile();
      return "new";
    }
    if (kind < 70) {
      const stdfs::path& file = Pick(files);
      std::ifstream in(file, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Write(Folder() / ("c" + std::to_string(mNext++) + ".dat"), content, std::ios::trunc);
      return "copy";
    }
    if (kind < 80) {
      stdfs::remove(Pick(files));
      return "delete";
    }
    if (kind < 88) {
      const stdfs::path target = Folder() / ("r" + std::to_string(mNext++) + ".dat");
      stdfs::create_directories(target.parent_path());
      stdfs::rename(Pick(files), target);
      return "rename";
    }
    if (folders.empty()) {
      NewFile();
      return "new";
    }
    const stdfs::path& folder = Pick(folders);
    if (kind < 93) {
      stdfs::remove_all(folder);
      return "delete-folder";
    }
    if (kind < 97) {
      stdfs::rename(folder, folder.parent_path() / ("m" + std::to_string(mNext++)));
      return "rename-folder";
    }
    stdfs::create_directories(folder / ("e" + std::to_string(mNext++)));
    return "new-empty-folder";
  }

  static constexpr std::time_t kFirstTime = 1600000000;
  static constexpr std::uint64_t kMostBytes = 24 << 20;
  stdfs::path mRoot;
  Random& mRandom;
  std::int64_t mNext = 0;
  int mSmallFolders = 0;
};

// What a tree holds: each path below the root with its kind, its permission bits and owner, and a file's size,
// content digest and modification time (whole seconds, as restores give them back), or a link's target. A folder's
// time is left out: it changes with what is put in it.
struct ManifestEntry {
  bool folder = false;
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
  std::string target;
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  std::int64_t mtime = 0;
  bool operator==(const ManifestEntry&) const = default;
};
using Manifest = std::map<std::string, ManifestEntry>;

// The rights a restore child runs with (RunChild's options), taken in turn by the restore trials: root's (which give
// every folder its owner and mode as it comes: the common case), without those that pass folders' modes (the folders
// that deny their owner are filled first and given their modes at the end of the walk, as by a user other than root;
// the folders made on the way carry "trusted." marks), and without those nor the one that sets "trusted." marks (their
// marks are "user." ones, whose key lies in the cache).
enum class Rights { Root, PassingNoModes, MarkingAsAUser };
constexpr std::array<Rights, 3> kRightsInTurn = {Rights::Root, Rights::PassingNoModes, Rights::MarkingAsAUser};

std::vector<std::string> RightsOptions(Rights rights) {
  switch (rights) {
    case Rights::PassingNoModes:
      return {"--passing-no-modes"};
    case Rights::MarkingAsAUser:
      return {"--marking-as-a-user"};
    case Rights::Root:
      break;
  }
  return {};
}

const char* RightsText(Rights rights) {
  switch (rights) {
    case Rights::PassingNoModes:
      return "passing no modes";
    case Rights::MarkingAsAUser:
      return "passing no modes, marking as a user";
    case Rights::Root:
      break;
  }
  return "as root";
}

// A folder the restore has yet to give its mode: as made on the way (0700, its mark on it), or, by a restore that
// passes no modes, an existing one opened to its owner for its contents (the tree's mode with the owner's bits added:
// with overwrite, or without it over a complete restore, marked then with the mode it had). Root's restore gives a
// folder its mode at once, and never opens one so. Only a run that was killed or cut leaves one: a run to its end gives
// every folder its mode.
bool AwaitsItsMode(const stdfs::path& folder, const ManifestEntry& found, const ManifestEntry* expected,
                   Rights rights) {
  if (!found.folder || (expected != nullptr && found == *expected)) {
    return false;
  }
  if (rights != Rights::Root && expected != nullptr && expected->folder && (expected->mode & 0700u) != 0700u &&
      found.uid == expected->uid && found.gid == expected->gid && found.mode == (expected->mode | 0700u)) {
    return true;
  }
  return found.mode == 0700u && (::getxattr(folder.c_str(), "trusted.stowagent.restore-made", nullptr, 0) > 0 ||
                                 ::getxattr(folder.c_str(), "user.stowagent.restore-made", nullptr, 0) > 0);
}

std::uint64_t DigestOf(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
  std::array<char, 65536> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      digest = (digest ^ static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)])) * 1099511628211ull;
    }
  }
  return digest;
}

Manifest Scan(const stdfs::path& root) {
  Manifest manifest;
  if (!stdfs::exists(root)) {
    return manifest;
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    ManifestEntry item;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) {
      throw std::runtime_error("cannot look at " + entry.path().string() + ": " + std::strerror(errno));
    }
    item.mode = status.st_mode & 07777;
    item.uid = status.st_uid;
    item.gid = status.st_gid;
    if (entry.is_symlink()) {
      item.size = static_cast<std::uint64_t>(-1);
      item.target = stdfs::read_symlink(entry.path()).string();
      item.mtime = status.st_mtim.tv_sec;
    } else if (entry.is_directory()) {
      item.folder = true;
    } else {
      item.size = entry.file_size();
      item.digest = DigestOf(entry.path());
      item.mtime = status.st_mtim.tv_sec;
    }
    manifest[entry.path().lexically_relative(root).string()] = item;
  }
  return manifest;
}

std::string Describe(const ManifestEntry& item) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", item.mode);
  const std::string kind = item.folder ? "a folder"
                           : item.size == static_cast<std::uint64_t>(-1)
                               ? "a link to \"" + item.target + "\""
                               : "a file of " + std::to_string(item.size) + " bytes";
  return kind + ", mode " + mode + ", owner " + std::to_string(item.uid) + ":" + std::to_string(item.gid) +
         (item.folder ? "" : ", time " + std::to_string(item.mtime));
}

// The differences of actual from expected, at most a few of them, with their count; empty when they are equal.
std::string Differences(const Manifest& expected, const Manifest& actual) {
  std::vector<std::string> lines;
  for (const auto& [path, item] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      lines.push_back("missing " + path + " (" + Describe(item) + ")");
    } else if (!(found->second == item)) {
      lines.push_back(
          "differs " + path + " (" + Describe(found->second) + ", expected " + Describe(item) +
          (item.size == found->second.size && item.digest != found->second.digest ? ", other content" : "") + ")");
    }
  }
  for (const auto& [path, item] : actual) {
    if (expected.find(path) == expected.end()) {
      lines.push_back("extra " + path + " (" + Describe(item) + ")");
    }
  }
  if (lines.empty()) {
    return "";
  }
  std::string text = std::to_string(lines.size()) + " differences:";
  for (std::size_t i = 0; i < lines.size() && i < 6; ++i) {
    text += " " + lines[i] + ";";
  }
  return text;
}

// Whether a name below a restore's destination is one of the restore's scratch names: a file's or a link's while it
// is written or moved aside, a folder's while it is made (and everything in it).
constexpr const char* kMovedAsideSuffix = ".agent.aoldw";
bool IsScratch(const std::string& path) {
  const auto endsWith = [](const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return endsWith(path, ".restore.atmpw") || endsWith(path, kMovedAsideSuffix) ||
         path.find(".restore.atmpd") != std::string::npos;
}

// ---- Running the children.

// The stages the backup engine reports, in order: the marks that cut a run into segments.
const std::array<std::string, 5> kStages = {"BACKUP OPENING DB", "BACKUP SEARCHING FOR FILES", "BACKUP EXECUTING",
                                            "BACKUP CLOSING/UPLOADING DB", "BACKUP SCHEDULING CLEANUP IF NEEDED"};
constexpr std::size_t kSegments = kStages.size() + 1;
const std::array<std::string, kSegments> kSegmentNames = {"process start", "opening",           "search",
                                                          "file phase",    "db archive/upload", "end"};

// Where to kill: that long after the segment began (seconds). A restore's segment begins with the countMark-th item
// its report counts, when countMark is not 0. With a cut, the cut is made there instead, and the child is let run to
// its end.
struct KillPlan {
  std::size_t segment = 0;
  std::size_t countMark = 0;
  double delay = 0;
  std::function<void()> cut;
  // When set, the delay counts from the moment this first holds instead (segment and countMark are not used): it is
  // asked, with the child's process id, every kWhenPollSeconds while the child runs, e.g. whether an archive has
  // appeared in storage.
  std::function<bool(pid_t)> when;
  // Called with the child's process id just before the cut is made.
  std::function<void(pid_t)> beforeCut;
};
constexpr double kWhenPollSeconds = 0.002;

struct ChildOutcome {
  bool killed = false;
  bool cut = false;  // the plan's cut was made (cutSeconds after the start)
  double cutSeconds = 0;
  bool hung = false;
  std::optional<double> whenSeconds;          // when the plan's condition first held
  bool reported = false;                      // the child printed its result, or the exception that ended it
  double reportedSeconds = 0;                 // when it did
  int status = 0;                             // the exit code, when it exited
  std::size_t lastMark = 0;                   // 0: no stage yet; i: stage kStages[i - 1] seen
  double seconds = 0;                         // from the start to the kill or the end
  std::array<double, kSegments + 1> marks{};  // when each mark was seen (the start is 0, the end the last)
  std::int64_t snapshot = -1;
  int errorCount = 0;
  std::vector<std::string> errors;  // the report's error records, and "failed ..." for an exception
  // A restore's count per item: +1 when the report counted it, -1 when it took it back.
  std::map<std::string, int> counted;
  std::size_t countedEvents = 0;  // the items counted, in all
  double firstCounted = 0;        // when the first and the last of them were
  double lastCounted = 0;

  bool Succeeded() const { return !killed && !hung && status == 0 && errorCount == 0; }
  std::string Failure(const std::string& log) const {
    std::string text = hung ? "hung (killed after " + std::to_string(static_cast<int>(kChildTimeoutSeconds)) + " s)"
                            : "exit " + std::to_string(status);
    text += ", " + std::to_string(errorCount) + " errors";
    for (const std::string& error : errors) {
      text += "; " + error;
    }
    return text + " (log " + log + ")";
  }
};

class Children {
 public:
  explicit Children(std::string self) : mSelf(std::move(self)) {}

  ChildOutcome Run(const std::vector<std::string>& args, const stdfs::path& log,
                   const std::optional<KillPlan>& plan = std::nullopt) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const auto start = SteadyClock::now();
    const pid_t child = ::fork();
    if (child < 0) {
      throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
      const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (logFd < 0 || ::dup2(pipeFds[1], STDOUT_FILENO) < 0 || ::dup2(logFd, STDERR_FILENO) < 0) {
        ::_exit(126);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(mSelf.c_str()));
      for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(mSelf.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);

    ChildOutcome outcome;
    const auto elapsed = [&start] { return std::chrono::duration<double>(SteadyClock::now() - start).count(); };
    // When to kill, once the planned segment has begun.
    std::optional<double> killAt;
    if (plan && plan->segment == 0 && plan->countMark == 0 && !plan->when) {
      killAt = plan->delay;
    }
    const auto checkWhen = [&] {
      if (plan && plan->when && !killAt && !outcome.cut && plan->when(child)) {
        outcome.whenSeconds = elapsed();
        killAt = *outcome.whenSeconds + plan->delay;
      }
    };
    std::string pending;
    bool open = true;
    while (open) {
      checkWhen();
      const double deadline =
          outcome.cut ? kChildTimeoutSeconds : std::min(killAt.value_or(kChildTimeoutSeconds), kChildTimeoutSeconds);
      double wait = std::max(0.0, deadline - elapsed());
      if (plan && plan->when && !killAt && !outcome.cut) {
        wait = std::min(wait, kWhenPollSeconds);
      }
      struct timespec timeout {};
      timeout.tv_sec = static_cast<time_t>(wait);
      timeout.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
      struct pollfd watch {};
      watch.fd = pipeFds[0];
      watch.events = POLLIN;
      const int ready = ::ppoll(&watch, 1, &timeout, nullptr);
      if (ready < 0 && errno != EINTR) {
        throw std::runtime_error(std::string("ppoll: ") + std::strerror(errno));
      }
      if (ready <= 0) {
        if (elapsed() >= deadline) {
          if (!outcome.cut && killAt && *killAt <= kChildTimeoutSeconds && plan->cut) {
            if (plan->beforeCut) {
              plan->beforeCut(child);
            }
            plan->cut();
            outcome.cut = true;
            outcome.cutSeconds = elapsed();
            continue;
          }
          ::kill(child, SIGKILL);
          (!outcome.cut && killAt && *killAt <= kChildTimeoutSeconds ? outcome.killed : outcome.hung) = true;
          break;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        open = false;
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        Take(line, elapsed(), plan, killAt, outcome);
      }
    }
    // A cut counted from a condition (a power cut some time after an archive appeared) is made also when the child
    // has ended before it: the machine loses its power after the run.
    if (plan && plan->when && plan->cut && !outcome.cut && !outcome.hung) {
      checkWhen();
      if (killAt) {
        const double wait = *killAt - elapsed();
        if (wait > 0) {
          ::usleep(static_cast<useconds_t>(wait * 1e6));
        }
        plan->cut();
        outcome.cut = true;
        outcome.cutSeconds = elapsed();
      }
    }
    outcome.seconds = elapsed();
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!outcome.killed && !outcome.hung) {
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    outcome.marks[kSegments] = outcome.seconds;
    return outcome;
  }

 private:
  static void Take(const std::string& line, double now, const std::optional<KillPlan>& plan,
                   std::optional<double>& killAt, ChildOutcome& outcome) {
    if (line.rfind("stage ", 0) == 0) {
      const auto stage = std::find(kStages.begin(), kStages.end(), line.substr(6));
      if (stage == kStages.end()) {
        return;  // a stage that cuts no segment (shadow copies)
      }
      const std::size_t mark = static_cast<std::size_t>(stage - kStages.begin()) + 1;
      outcome.lastMark = mark;
      outcome.marks[mark] = now;
      if (plan && plan->segment == mark && !plan->when) {
        killAt = now + plan->delay;
      }
    } else if (line.rfind("result ", 0) == 0) {
      std::istringstream fields(line.substr(7));
      fields >> outcome.snapshot >> outcome.errorCount;
      outcome.reported = true;
      outcome.reportedSeconds = now;
    } else if (line.rfind("error ", 0) == 0) {
      outcome.errors.push_back(line.substr(6));
    } else if (line.rfind("failed ", 0) == 0) {
      outcome.errors.push_back(line);
      outcome.reported = true;
      outcome.reportedSeconds = now;
    } else if (line.rfind("counted ", 0) == 0) {
      ++outcome.counted[line.substr(8)];
      outcome.firstCounted = outcome.countedEvents == 0 ? now : outcome.firstCounted;
      outcome.lastCounted = now;
      ++outcome.countedEvents;
      if (plan && plan->countMark != 0 && outcome.countedEvents == plan->countMark) {
        killAt = now + plan->delay;
      }
    } else if (line.rfind("uncounted ", 0) == 0) {
      --outcome.counted[line.substr(10)];
    }
  }

  std::string mSelf;
};

// ---- The test.

struct Options {
  int trials = 3;
  int restores = 0;  // restore trials after the backup trials
  std::uint64_t seed = 0;
  bool seedGiven = false;
  std::optional<std::size_t> segment;  // every kill in this segment
  std::string password;                // the volume's: empty for a plain volume
  stdfs::path work = STOW_CRASH_WORK;
  // Power cuts: the loop device that holds the ext4 file system, and where to mount it; the backups cut with the vault
  // cache on it, after the restores (--trials of the power cuts).
  std::string device;
  stdfs::path mount;
  int backups = 0;
  // The cuts of the backups, one per trial in this order (again from the first when there are more trials), instead
  // of the seeded segments: "completion", "archive" or "archive:MS", "multi-bundle" (see PowerCutTest).
  std::vector<std::string> backupCuts;
};

struct Failure {
  int trial;
  std::string check;
  std::string kill;
  std::string what;
};

// Empties the work folder and makes its logs folder; false (after saying why) for a folder this program did not
// make: a --work that names another folder by mistake is left alone.
bool MakeWorkFolder(const stdfs::path& work, const stdfs::path& logs) {
  const stdfs::path marker = work / ".crash_tests";
  if (stdfs::exists(work) && !stdfs::is_empty(work) && !stdfs::exists(marker) && !stdfs::is_directory(logs)) {
    std::cerr << "crash_tests: " << work.string() << " is not a work folder of crash_tests: not emptied\n";
    return false;
  }
  stdfs::remove_all(work);
  stdfs::create_directories(logs);
  std::ofstream(marker).put('\n');
  return true;
}

class CrashTest {
 public:
  CrashTest(const Options& options, std::string self)
      : mOptions(options),
        mRandom(options.seed),
        mPlanRandom(options.seed ^ kPlanStream),
        mChildren(std::move(self)),
        mTreePath(stdfs::absolute(options.work / "tree").lexically_normal()),
        mStorage(stdfs::absolute(options.work / "storage").lexically_normal()),
        mCache(stdfs::absolute(options.work / "cache").lexically_normal()),
        mLogs(options.work / "logs"),
        mTree(mTreePath, mRandom) {}

  int Run() {
    if (!MakeWorkFolder(mOptions.work, mLogs)) {
      return 2;
    }
    mTree.Populate();
    if (mOptions.restores > 0) {
      mTree.PopulateSmall(kSmallFiles);
    }

    // The first backup, not killed: the vault to start from and the lengths of the segments.
    const Manifest first = Scan(mTreePath);
    const ChildOutcome initial = Backup(Log(0, "backup"), std::nullopt);
    if (!initial.Succeeded()) {
      std::cerr << "crash_tests: the first backup failed: " << initial.Failure(Log(0, "backup")) << "\n";
      return 2;
    }
    Completed(initial, first);
    std::cout << "crash_tests: first backup " << initial.seconds << " s, snapshot " << initial.snapshot << std::endl;

    for (int trial = 1; trial <= mOptions.trials; ++trial) {
      RunTrial(trial);
    }

    // A new machine after the last trial.
    CheckStorageAlone(mOptions.trials + 1, "after the last trial", mCompletedManifest);

    if (mOptions.restores > 0) {
      // An uncut restore first: the length the kill points are fractions of.
      const stdfs::path destination = RestoreDestination();
      stdfs::remove_all(destination);
      const ChildOutcome uncut =
          Restore(destination, Rights::PassingNoModes, Log(mOptions.trials + 1, "uncut-restore"), std::nullopt);
      ++mChecks["uncut restore"];
      if (!uncut.Succeeded()) {
        Fail(mOptions.trials + 1, "uncut restore", uncut.Failure(Log(mOptions.trials + 1, "uncut-restore")));
      } else {
        std::cout << "crash_tests: uncut restore " << uncut.seconds << " s" << std::endl;
        for (int trial = 1; trial <= mOptions.restores; ++trial) {
          RunRestoreTrial(mOptions.trials + 1 + trial, kRightsInTurn[(trial - 1) % kRightsInTurn.size()],
                          uncut.seconds);
        }
      }
      stdfs::remove_all(destination);
    }
    return Summarise();
  }

 private:
  std::string Log(int trial, const std::string& what) const {
    char name[64];
    std::snprintf(name, sizeof name, "trial-%03d-%s.log", trial, what.c_str());
    return (mLogs / name).string();
  }

  // A child's arguments, with the volume password last when the volume is encrypted.
  std::vector<std::string> WithPassword(std::vector<std::string> args) const {
    if (!mOptions.password.empty()) {
      args.push_back(mOptions.password);
    }
    return args;
  }

  ChildOutcome Backup(const std::string& log, const std::optional<KillPlan>& plan) {
    return mChildren.Run(WithPassword({"backup", mTreePath.string(), mStorage.string(), mCache.string()}), log, plan);
  }

  // A backup that ran to its end without errors: the tree it saved, and the lengths of its segments.
  void Completed(const ChildOutcome& outcome, const Manifest& manifest) {
    mCompletedSnapshot = outcome.snapshot;
    mCompletedManifest = manifest;
    bool complete = true;
    for (std::size_t mark = 1; mark <= kStages.size(); ++mark) {
      complete = complete && outcome.marks[mark] > 0;
    }
    if (!complete) {
      throw std::runtime_error("a backup did not report all its stages: the stage marks of the driver are broken");
    }
    for (std::size_t segment = 0; segment < kSegments; ++segment) {
      mSegmentSeconds[segment] = outcome.marks[segment + 1] - outcome.marks[segment];
    }
  }

  void Fail(int trial, const std::string& check, const std::string& what) {
    mFailures.push_back({trial, check, mKillText, what});
    std::cout << "crash_tests: trial " << trial << ": FAILED " << check << ": " << what << std::endl;
  }

  // Restores snapshot into a fresh folder and compares it with expected; "" when equal, else what went wrong.
  std::string RestoreAndCompare(const stdfs::path& cache, std::int64_t snapshot, const Manifest& expected,
                                const std::string& log) {
    const stdfs::path destination = stdfs::absolute(mOptions.work / "restored").lexically_normal();
    stdfs::remove_all(destination);
    const ChildOutcome outcome = mChildren.Run(
        WithPassword({"restore", mStorage.string(), cache.string(), std::to_string(snapshot), destination.string()}),
        log);
    if (!outcome.Succeeded()) {
      return "restore of snapshot " + std::to_string(snapshot) + " failed: " + outcome.Failure(log);
    }
    const std::string differences = Differences(expected, Scan(destination / mTreePath.relative_path()));
    stdfs::remove_all(destination);
    return differences.empty() ? "" : "restore of snapshot " + std::to_string(snapshot) + ": " + differences;
  }

  // A restore from storage alone, into a fresh vault cache, of the newest archived snapshot.
  void CheckStorageAlone(int trial, const std::string& when, const Manifest& current) {
    const std::int64_t newest = zel::runner::NewestArchivedSnapshot(mStorage.string());
    const Manifest* expected = nullptr;
    if (newest == mCompletedSnapshot) {
      expected = &mCompletedManifest;
    } else if (newest > mCompletedSnapshot) {
      expected = &current;  // the killed run had uploaded its archive: its own tree
    } else {
      Fail(trial, "storage alone",
           "the newest archive in storage is of snapshot " + std::to_string(newest) +
               ", older than the last completed backup's " + std::to_string(mCompletedSnapshot) + " (" + when + ")");
      return;
    }
    const stdfs::path cache = stdfs::absolute(mOptions.work / "new-machine-cache").lexically_normal();
    stdfs::remove_all(cache);
    const std::string problem = RestoreAndCompare(cache, newest, *expected, Log(trial, "storage-alone"));
    stdfs::remove_all(cache);
    ++mChecks["storage alone"];
    if (!problem.empty()) {
      Fail(trial, "storage alone", problem + " (" + when + ")");
    }
  }

  // The segments in a seeded order, each once in every kSegments trials: a few trials still cut the run in as
  // many different places.
  std::size_t NextSegment() {
    if (mSegmentOrder.empty()) {
      for (std::size_t segment = 0; segment < kSegments; ++segment) {
        mSegmentOrder.push_back(segment);
      }
      for (std::size_t i = kSegments - 1; i > 0; --i) {
        std::swap(mSegmentOrder[i], mSegmentOrder[mPlanRandom.Below(i + 1)]);
      }
    }
    const std::size_t segment = mSegmentOrder.back();
    mSegmentOrder.pop_back();
    return segment;
  }

  void RunTrial(int trial) {
    const std::string changes = mTree.Change(4 + static_cast<int>(mRandom.Below(12)));
    const Manifest current = Scan(mTreePath);

    KillPlan plan;
    plan.segment = mOptions.segment.value_or(NextSegment());
    const double fraction = mPlanRandom.Unit();
    plan.delay = fraction * mSegmentSeconds[plan.segment];
    const ChildOutcome killed = Backup(Log(trial, "killed-backup"), plan);
    std::ostringstream kill;
    kill.precision(3);
    if (killed.killed) {
      kill << "killed at " << std::fixed << killed.seconds << " s in " << kSegmentNames[killed.lastMark];
      ++mKills[kSegmentNames[killed.lastMark]];
    } else {
      kill << "ran to its end before the kill";
      ++mKills["(ran to its end)"];
    }
    kill << " (planned: " << std::fixed << fraction << " of " << kSegmentNames[plan.segment] << ")";
    mKillText = kill.str();
    std::cout << "crash_tests: trial " << trial << ": " << changes << "; " << mKillText << std::endl;

    if (!killed.killed) {
      ++mChecks["uncut backup"];
      if (killed.Succeeded()) {
        Completed(killed, current);
      } else {
        Fail(trial, "uncut backup", killed.Failure(Log(trial, "killed-backup")));
      }
    }

    CheckStorageAlone(trial, "after the kill", current);

    const ChildOutcome next = Backup(Log(trial, "next-backup"), std::nullopt);
    ++mChecks["next backup"];
    if (!next.Succeeded()) {
      Fail(trial, "next backup", next.Failure(Log(trial, "next-backup")));
      return;
    }
    Completed(next, current);

    ++mChecks["newest"];
    const std::string problem = RestoreAndCompare(mCache, next.snapshot, current, Log(trial, "restore"));
    if (!problem.empty()) {
      Fail(trial, "newest", problem);
    }
  }

  stdfs::path RestoreDestination() const {
    return stdfs::absolute(mOptions.work / "killed-restore").lexically_normal();
  }

  // A restore of the last completed snapshot into destination, with the machine's cache, with the rights given.
  ChildOutcome Restore(const stdfs::path& destination, Rights rights, const std::string& log,
                       const std::optional<KillPlan>& plan) {
    std::vector<std::string> args = {"restore"};
    for (const std::string& option : RightsOptions(rights)) {
      args.push_back(option);
    }
    for (const std::string& arg :
         {mStorage.string(), mCache.string(), std::to_string(mCompletedSnapshot), destination.string()}) {
      args.push_back(arg);
    }
    return mChildren.Run(WithPassword(std::move(args)), log, plan);
  }

  // A restore with the rights given, killed, and the next one with the same rights. One that passes no modes (without
  // marking as a user) goes over the complete restore the trial before left (the uncut one's for the first): without
  // overwrite it keeps what is there and opens each folder that denies its owner, marked with the mode it had, until
  // the end of its walk, so that the kill lands while those marks are on the folders (the kill point a fraction of an
  // uncut run over a complete restore, measured once); the next run reads them and gives the folders their modes back.
  void RunRestoreTrial(int trial, Rights rights, double uncutSeconds) {
    const stdfs::path destination = RestoreDestination();
    const bool overComplete = rights == Rights::PassingNoModes;
    if (overComplete && mOverCompleteSeconds < 0) {
      const std::string log = Log(trial, "uncut-over-complete");
      const ChildOutcome uncut = Restore(destination, rights, log, std::nullopt);
      ++mChecks["uncut restore over a complete one"];
      if (!uncut.Succeeded()) {
        Fail(trial, "uncut restore over a complete one", uncut.Failure(log));
        return;
      }
      mOverCompleteSeconds = uncut.seconds;
      std::cout << "crash_tests: uncut restore over a complete one " << uncut.seconds << " s" << std::endl;
    }
    if (!overComplete) {
      stdfs::remove_all(destination);
    }
    KillPlan plan;
    plan.segment = 0;  // from the start of the process
    // Past the first 0.4 of the run, which opens the vault database and makes the first files under scratch names:
    // the kills land among batches that wait for their names, their renames and the end.
    const double fraction = 0.4 + 0.6 * mPlanRandom.Unit();
    plan.delay = fraction * (overComplete ? mOverCompleteSeconds : uncutSeconds);
    const std::string log = Log(trial, "killed-restore");
    const ChildOutcome killed = Restore(destination, rights, log, plan);
    const char* over = overComplete ? " over a complete one" : "";
    std::ostringstream kill;
    kill.precision(3);
    if (killed.killed) {
      kill << "restore " << RightsText(rights) << over << " killed at " << std::fixed << killed.seconds << " s ("
           << fraction << " of an uncut one)";
      ++mKills[std::string("restore ") + RightsText(rights)];
    } else {
      kill << "restore " << RightsText(rights) << over << " ran to its end before the kill (" << std::fixed << fraction
           << " of an uncut one)";
      ++mKills["(restore ran to its end)"];
    }
    mKillText = kill.str();

    // What carries its own name must be the tree's, whole; scratch names may stay behind a kill.
    const Manifest found = Scan(destination / mTreePath.relative_path());
    std::size_t named = 0;
    std::size_t scratch = 0;
    std::size_t awaiting = 0;  // folders still to get their mode
    std::size_t marked = 0;    // folders opened to their owner, marked with the mode they had
    std::vector<std::string> wrong;
    for (const auto& [path, item] : found) {
      if (IsScratch(path)) {
        ++scratch;
        continue;
      }
      ++named;
      if (item.folder && ::getxattr((destination / mTreePath.relative_path() / path).c_str(),
                                    "user.stowagent.restore-opened", nullptr, 0) > 0) {
        ++marked;
      }
      const auto expected = mCompletedManifest.find(path);
      if (killed.killed && expected != mCompletedManifest.end() &&
          AwaitsItsMode(destination / mTreePath.relative_path() / path, item, &expected->second, rights)) {
        ++awaiting;
        continue;
      }
      if (expected == mCompletedManifest.end() || !(expected->second == item)) {
        wrong.push_back(path + " (" + Describe(item) + ")");
      }
    }
    std::cout << "crash_tests: trial " << trial << ": " << mKillText << "; " << named << " entries under their names ("
              << awaiting << " folders of them still to get their mode, " << marked
              << " opened and marked with their earlier mode), " << scratch << " under scratch names" << std::endl;
    ++mChecks["final names"];
    if (!killed.killed && !killed.Succeeded()) {
      Fail(trial, "final names", "the restore ended before its kill, and failed: " + killed.Failure(log));
    } else if (!wrong.empty()) {
      std::string text = std::to_string(wrong.size()) + " entries under their names that are not the tree's:";
      for (std::size_t i = 0; i < wrong.size() && i < 6; ++i) {
        text += " " + wrong[i] + ";";
      }
      Fail(trial, "final names", text);
    }

    // The next restore into the same folder completes it and leaves nothing of the killed one.
    const std::string nextLog = Log(trial, "next-restore");
    const ChildOutcome next = Restore(destination, rights, nextLog, std::nullopt);
    ++mChecks["next restore"];
    if (!next.Succeeded()) {
      Fail(trial, "next restore", next.Failure(nextLog));
      return;
    }
    const std::string differences = Differences(mCompletedManifest, Scan(destination / mTreePath.relative_path()));
    if (!differences.empty()) {
      Fail(trial, "next restore", differences);
    }
    // Above the tree too: the folders made on the way to it have the tree's folders' modes and owners (a folder made
    // on the way stays 0700 until its own item gives it them), and no scratch name is left anywhere. A level that is
    // a link in the work folder's path has no folder item in the snapshot: its folder stays as made on the way.
    std::string above;
    for (stdfs::path level = mTreePath; level.has_relative_path(); level = level.parent_path()) {
      struct stat source {};
      struct stat restored {};
      const stdfs::path copy = destination / level.relative_path();
      if (::lstat(level.c_str(), &source) == 0 && S_ISLNK(source.st_mode)) {
        continue;
      }
      if (::lstat(level.c_str(), &source) != 0 || ::lstat(copy.c_str(), &restored) != 0 ||
          (source.st_mode & 07777) != (restored.st_mode & 07777) || source.st_uid != restored.st_uid ||
          source.st_gid != restored.st_gid) {
        char modes[32];
        std::snprintf(modes, sizeof modes, "%04o, expected %04o", restored.st_mode & 07777, source.st_mode & 07777);
        above += " " + copy.string() + " (mode " + modes + ");";
      }
    }
    for (const auto& entry : stdfs::recursive_directory_iterator(destination)) {
      if (IsScratch(entry.path().filename().string())) {
        above += " scratch name left: " + entry.path().string() + ";";
      }
    }
    // The block cache's page files, a killed run's among them, are gone once a restore has ended.
    const stdfs::path pages = mCache / "blocks";
    if (stdfs::exists(pages) && !stdfs::is_empty(pages)) {
      above += " page files left in " + pages.string() + ";";
    }
    if (!above.empty()) {
      Fail(trial, "next restore", "outside the tree's entries:" + above);
    }
  }

  int Summarise() {
    std::cout << "crash_tests: seed " << mOptions.seed << ", " << mOptions.trials << " trials; kills:";
    for (const auto& [where, count] : mKills) {
      std::cout << " " << where << " " << count << ";";
    }
    std::cout << "\ncrash_tests: checks:";
    std::map<std::string, int> failed;
    for (const Failure& failure : mFailures) {
      ++failed[failure.check];
    }
    for (const auto& [check, count] : mChecks) {
      std::cout << " " << check << " " << count - failed[check] << " of " << count << " passed;";
    }
    std::cout << "\n";
    for (const Failure& failure : mFailures) {
      std::cout << "crash_tests: FAILED trial " << failure.trial << ", " << failure.check << " [" << failure.kill
                << "]: " << failure.what << "\n";
    }
    const std::size_t total = [this] {
      std::size_t sum = 0;
      for (const auto& [check, count] : mChecks) {
        sum += static_cast<std::size_t>(count);
      }
      return sum;
    }();
    std::cout << total - mFailures.size() << " passed, " << mFailures.size() << " failed\n";
    if (!mFailures.empty()) {
      std::cout << "crash_tests: again with --seed " << mOptions.seed << " --trials " << mOptions.trials
                << (mOptions.restores > 0 ? " --restores " + std::to_string(mOptions.restores) : "")
                << (mOptions.segment ? " --segment \"" + kSegmentNames[*mOptions.segment] + "\"" : "")
                << (mOptions.password.empty() ? "" : " --password " + mOptions.password)
                << " (the kill points depend on timing too)\n";
    }
    return mFailures.empty() ? 0 : 1;
  }

  Options mOptions;
  // The tree's changes and the kill points draw from streams of their own: a seed's kill points do not depend on
  // what the tree holds.
  static constexpr std::uint64_t kPlanStream = 0x9e3779b97f4a7c15ull;
  // Small files added for the restore trials: more than a batch of files that wait for their names.
  static constexpr int kSmallFiles = 2500;
  Random mRandom;
  Random mPlanRandom;
  Children mChildren;
  stdfs::path mTreePath;
  stdfs::path mStorage;
  stdfs::path mCache;
  stdfs::path mLogs;
  Tree mTree;
  std::int64_t mCompletedSnapshot = -1;
  Manifest mCompletedManifest;
  std::array<double, kSegments> mSegmentSeconds{};
  std::vector<std::size_t> mSegmentOrder;
  std::string mKillText;
  std::map<std::string, int> mKills;
  double mOverCompleteSeconds = -1;  // the length of an uncut restore over a complete one (RunRestoreTrial)
  std::map<std::string, int> mChecks;
  std::vector<Failure> mFailures;
};

// ---- Power cuts of the restore.

// The exit code of a run that cannot take place on this machine (ctest's skip).
constexpr int kSkipped = 77;

// EXT4_IOC_SHUTDOWN, and its flag that leaves the journal unflushed, as a power cut does (the kernel headers that
// Debian installs have no linux/ext4.h).
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kShutdownNoLogFlush = 0x2;

// Why a run cannot take place on this machine.
class Skip : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ext4 file system on the loop device, mounted, shut down and mounted again by the test; unmounted when this
// object goes. The device is attached, and detached however the run ends, by the script that starts the test.
class Ext4Mount {
 public:
  Ext4Mount(std::string device, stdfs::path point) : mDevice(std::move(device)), mPoint(std::move(point)) {}
  ~Ext4Mount() {
    try {
      Unmount();
    } catch (const std::exception& e) {
      std::cerr << "crash_tests: " << e.what() << "\n";
    }
  }
  Ext4Mount(const Ext4Mount&) = delete;
  Ext4Mount& operator=(const Ext4Mount&) = delete;

  const stdfs::path& Point() const { return mPoint; }

  // A process or a kernel that may not mount it at the first mount is a reason to skip.
  void Mount() {
    if (::mount(mDevice.c_str(), mPoint.c_str(), "ext4", 0, nullptr) != 0) {
      const int error = errno;
      const std::string text = "cannot mount " + mDevice + " on " + mPoint.string() + ": " + std::strerror(error);
      if (!mEverMounted && (error == EPERM || error == EACCES || error == ENODEV)) {
        throw Skip(text);
      }
      throw std::runtime_error(text);
    }
    mMounted = true;
    mEverMounted = true;
  }

  void Unmount() {
    if (!mMounted) {
      return;
    }
    if (::umount2(mPoint.c_str(), 0) != 0) {
      const int error = errno;
      // Something still holds it: the file system goes once that lets go.
      if (::umount2(mPoint.c_str(), MNT_DETACH) != 0) {
        throw std::runtime_error("cannot unmount " + mPoint.string() + ": " + std::strerror(errno));
      }
      std::cout << "crash_tests: " << mPoint.string() << " detached lazily (" << std::strerror(error) << ")"
                << std::endl;
    }
    mMounted = false;
  }

  // Unmounted and mounted again, which replays the journal. The file system must take writes then: a mount of the
  // device while an old mount of it lingers would give back the one shut down.
  void Remount() {
    Unmount();
    Mount();
    const stdfs::path probe = mPoint / ".crash_tests-probe";
    if (::mkdir(probe.c_str(), 0700) != 0 || ::rmdir(probe.c_str()) != 0) {
      throw std::runtime_error("the file system takes no writes after its remount: " + probe.string() + ": " +
                               std::strerror(errno));
    }
  }

  // A descriptor of the mount's root, for the shutdown.
  int OpenRoot() const {
    const int root = ::open(mPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      throw std::runtime_error("cannot open " + mPoint.string() + ": " + std::strerror(errno));
    }
    return root;
  }

  // Shuts the file system down as a power cut would: what its journal has not committed is lost, and every later
  // operation on it fails with EIO. 0, or the ioctl's errno.
  static int ShutDown(int root) {
    std::uint32_t flags = kShutdownNoLogFlush;
    return ::ioctl(root, kExt4Shutdown, &flags) == 0 ? 0 : errno;
  }

  // Whether a shutdown works here: it must make the next write fail with EIO. Mounted again afterwards.
  void Probe() {
    const int root = OpenRoot();
    const int error = ShutDown(root);
    const int made = error == 0 ? ::mkdirat(root, "probe", 0700) : -1;
    const int madeError = errno;
    ::close(root);
    if (error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == EPERM) {
      throw Skip(std::string("the file system refuses EXT4_IOC_SHUTDOWN: ") + std::strerror(error));
    }
    if (error != 0) {
      throw std::runtime_error(std::string("EXT4_IOC_SHUTDOWN failed: ") + std::strerror(error));
    }
    if (made == 0 || madeError != EIO) {
      throw std::runtime_error(std::string("after EXT4_IOC_SHUTDOWN a folder was made, or failed otherwise than with "
                                           "EIO: ") +
                               (made == 0 ? "made" : std::strerror(madeError)));
    }
    Remount();
  }

 private:
  std::string mDevice;
  stdfs::path mPoint;
  bool mMounted = false;
  bool mEverMounted = false;
};

// Restores cut by a power cut of the file system they write to. The tree (many small files in folders of a hundred,
// so that a restore places them in several batches with a sync each, larger files, an empty file, links and copies
// that share blocks) is backed up once, with the vault (storage and cache) and the tree on the ordinary disk. Then an
// uncut restore into the mounted file system, and one with overwrite over it, measure the lengths (to their reports)
// that the cut points are fractions of. Each trial restores the snapshot into a fresh folder of the file system (one
// trial in three with overwrite, over a complete restore synced before), with the rights in turn (Rights), shuts the
// file system down at a seeded point, lets the restore end, unmounts and mounts it again (the journal replays), and
// checks (a folder still to get its mode, as AwaitsItsMode tells, counts as the tree's where the cut came first):
//   counted      each item the run's report counted as restored (counted, and not taken back) is there under its
//                name: a file with the tree's content, mode, owner and time, a folder or a link as the tree's;
//   final names  every entry under its own name (not a scratch name of the restore's) is the tree's: no name
//                carries partial content;
//   kept         with overwrite: each entry of the earlier restore is still there, under its name or under the
//                name it is moved aside to.
class PowerCutTest {
 public:
  PowerCutTest(const Options& options, std::string self)
      : mOptions(options),
        mRandom(options.seed),
        mPlanRandom(options.seed ^ kPlanStream),
        mChildren(std::move(self)),
        mTreePath(stdfs::absolute(options.work / "tree").lexically_normal()),
        mStorage(stdfs::absolute(options.work / "storage").lexically_normal()),
        mCache(stdfs::absolute(options.work / "cache").lexically_normal()),
        mLogs(options.work / "logs"),
        mTree(mTreePath, mRandom),
        mDisk(options.device, stdfs::absolute(options.mount).lexically_normal()),
        mBackupStorage(stdfs::absolute(options.work / "backup-storage").lexically_normal()) {}

  int Run() {
    const stdfs::path work = stdfs::absolute(mOptions.work).lexically_normal();
    const std::string relative = mDisk.Point().lexically_relative(work).string();
    if (relative == "." || (!relative.empty() && relative.rfind("..", 0) != 0)) {
      std::cerr << "crash_tests: the mount point " << mDisk.Point().string() << " lies in the work folder, which is "
                << "emptied\n";
      return 2;
    }
    if (!MakeWorkFolder(mOptions.work, mLogs)) {
      return 2;
    }
    mDisk.Mount();
    mDisk.Probe();
    mTree.Populate();
    if (mOptions.trials > 0) {
      mTree.PopulateSmall(kSmallFiles);
    }
    mManifest = Scan(mTreePath);
    for (const auto& [path, item] : mManifest) {
      mTreeFiles += IsFile(item) ? 1 : 0;
    }

    if (mOptions.trials > 0) {
      const ChildOutcome backup = mChildren.Run(
          WithPassword({"backup", mTreePath.string(), mStorage.string(), mCache.string()}), Log(0, "backup"));
      if (!backup.Succeeded()) {
        std::cerr << "crash_tests: the backup failed: " << backup.Failure(Log(0, "backup")) << "\n";
        return 2;
      }
      mSnapshot = backup.snapshot;
      std::cout << "crash_tests: backup of " << mManifest.size() << " entries (" << mTreeFiles << " files) "
                << backup.seconds << " s, snapshot " << mSnapshot << std::endl;

      // The lengths of uncut restores, fresh and over a complete one; the folder they leave, complete, is the first
      // restore with overwrite's.
      const stdfs::path uncut = mDisk.Point() / "uncut";
      if (!UncutRestore(0, uncut, false, &mFresh) || !UncutRestore(0, uncut, true, &mOverwrite)) {
        return Summarise();
      }
      mComplete = uncut;
      for (const auto& [name, length] :
           {std::make_pair("fresh", mFresh), std::make_pair("with overwrite", mOverwrite)}) {
        std::cout << "crash_tests: uncut restore " << name << ": " << length.items << " items counted, the walk "
                  << length.walk << " s, the closing " << length.closing << " s" << std::endl;
      }

      for (int trial = 1; trial <= mOptions.trials; ++trial) {
        RunTrial(trial);
      }
      // The next backups' vault cache needs the room.
      if (!mComplete.empty()) {
        stdfs::remove_all(mComplete);
      }
    }
    if (mOptions.backups > 0) {
      RunBackupTrials();
    }
    mDisk.Unmount();
    return Summarise();
  }

 private:
  // What an uncut restore's segments took.
  struct RestoreLength {
    std::size_t items = 0;  // items counted
    double walk = 0;        // seconds from the first item counted to the last
    double closing = 0;     // from the last item counted to the report
  };

  static bool IsFile(const ManifestEntry& item) { return !item.folder && item.size != static_cast<std::uint64_t>(-1); }

  std::string Log(int trial, const std::string& what) const {
    char name[64];
    std::snprintf(name, sizeof name, "cut-%03d-%s.log", trial, what.c_str());
    return (mLogs / name).string();
  }

  std::vector<std::string> WithPassword(std::vector<std::string> args) const {
    if (!mOptions.password.empty()) {
      args.push_back(mOptions.password);
    }
    return args;
  }

  ChildOutcome Restore(const stdfs::path& destination, bool overwrite, Rights rights, const std::string& log,
                       const std::optional<KillPlan>& plan) {
    std::vector<std::string> args = {"restore"};
    if (overwrite) {
      args.push_back("--overwrite");
    }
    for (const std::string& option : RightsOptions(rights)) {
      args.push_back(option);
    }
    for (const std::string& arg :
         {mStorage.string(), mCache.string(), std::to_string(mSnapshot), destination.string()}) {
      args.push_back(arg);
    }
    return mChildren.Run(WithPassword(std::move(args)), log, plan);
  }

  // The restored tree under a destination.
  stdfs::path TreeIn(const stdfs::path& destination) const { return destination / mTreePath.relative_path(); }

  // A restore to its end, on the disk afterwards (the file system synced): it must succeed, equal the tree and have
  // counted each of its files. Its segments' lengths go to length, when given.
  bool UncutRestore(int trial, const stdfs::path& destination, bool overwrite, RestoreLength* length) {
    const std::string check = overwrite ? "uncut restore with overwrite" : "uncut restore";
    const std::string log = Log(trial, overwrite ? "uncut-overwrite" : "uncut");
    const ChildOutcome outcome = Restore(destination, overwrite, Rights::PassingNoModes, log, std::nullopt);
    ++mChecks[check];
    if (!outcome.Succeeded()) {
      Fail(trial, check, outcome.Failure(log));
      return false;
    }
    std::string problem = Differences(mManifest, Scan(TreeIn(destination)));
    std::size_t files = 0;
    for (const auto& [path, count] : outcome.counted) {
      const auto item = mManifest.find(stdfs::path(path).lexically_relative(mTreePath).string());
      files += count == 1 && item != mManifest.end() && IsFile(item->second) ? 1 : 0;
    }
    if (problem.empty() && files != mTreeFiles) {
      problem = "its report counted " + std::to_string(files) + " of the tree's " + std::to_string(mTreeFiles) +
                " files (log " + log + ")";
    }
    if (!problem.empty()) {
      Fail(trial, check, problem);
      return false;
    }
    const int root = mDisk.OpenRoot();
    const int synced = ::syncfs(root);
    const int error = errno;
    ::close(root);
    if (synced != 0) {
      throw std::runtime_error("cannot sync " + mDisk.Point().string() + ": " + std::strerror(error));
    }
    if (length != nullptr) {
      length->items = outcome.countedEvents;
      length->walk = outcome.lastCounted - outcome.firstCounted;
      length->closing = outcome.reportedSeconds - outcome.lastCounted;
    }
    return true;
  }

  // Up to a few of the lines, and their count.
  static std::string Some(const std::vector<std::string>& lines) {
    std::string text = std::to_string(lines.size()) + ":";
    for (std::size_t i = 0; i < lines.size() && i < 6; ++i) {
      text += " " + lines[i] + ";";
    }
    return text;
  }

  void RunTrial(int trial) {
    // One trial in three restores with overwrite over a complete restore; the rights go in turn too, one step further
    // every three trials, so that those with overwrite take each in turn as well (the first passes no modes, the two
    // after it mark as a user and are root's).
    const bool overwrite = trial % 3 == 1;
    const Rights rights = kRightsInTurn[static_cast<std::size_t>(trial + (trial - 1) / 3) % kRightsInTurn.size()];
    stdfs::path destination = mDisk.Point() / ("trial-" + std::to_string(trial));
    if (overwrite && !mComplete.empty()) {
      destination = mComplete;
      mComplete.clear();
    } else if (overwrite) {
      mCutText = "(the complete restore before the cut one)";
      if (!UncutRestore(trial, destination, false, nullptr)) {
        stdfs::remove_all(destination);
        return;
      }
    }
    const std::size_t segment = NextSegment();
    const double fraction = mPlanRandom.Unit();
    const RestoreLength& length = overwrite ? mOverwrite : mFresh;
    const double segmentSeconds = segment == kWalk ? length.walk : length.closing;
    const int root = mDisk.OpenRoot();
    int shutdownError = 0;
    KillPlan plan;
    plan.countMark = segment == kWalk ? 1 : length.items;
    plan.delay = fraction * segmentSeconds;
    plan.cut = [root, &shutdownError] { shutdownError = Ext4Mount::ShutDown(root); };
    const std::string log = Log(trial, "cut");
    const ChildOutcome run = Restore(destination, overwrite, rights, log, plan);
    ::close(root);
    mDisk.Remount();

    std::ostringstream cut;
    cut.precision(3);
    cut << std::fixed;
    if (run.cut) {
      cut << "cut at " << run.cutSeconds << " s";
      ++mCuts[kSegmentText[segment]];
    } else {
      cut << "ran to its end before the cut";
      ++mCuts["(ran to its end)"];
    }
    cut << " (planned: " << fraction << " of the " << kSegmentText[segment] << ", " << segmentSeconds
        << " s in an uncut restore), " << (overwrite ? "with overwrite over a complete restore" : "into a fresh folder")
        << ", " << RightsText(rights);
    mCutText = cut.str();

    ++mChecks["run"];
    if (run.hung) {
      Fail(trial, "run", "the restore did not end after the cut: " + run.Failure(log));
    } else if (shutdownError != 0) {
      Fail(trial, "run", std::string("EXT4_IOC_SHUTDOWN failed: ") + std::strerror(shutdownError));
    } else if (!run.reported) {
      Fail(trial, "run", "the restore ended without its result (a crash?): " + run.Failure(log));
    } else if (!run.cut && !run.Succeeded()) {
      Fail(trial, "run", "the restore ended before the cut, and failed: " + run.Failure(log));
    }

    const Manifest found = Scan(TreeIn(destination));
    // Counted: each item the report kept in its count is there, the tree's.
    std::size_t countedFiles = 0;
    std::size_t countedItems = 0;
    std::vector<std::string> missing;
    std::size_t missingFiles = 0;
    std::vector<std::string> wrong;
    std::vector<std::string> miscounted;
    for (const auto& [path, count] : run.counted) {
      if (count != 0 && count != 1) {
        miscounted.push_back(path + " (counted " + std::to_string(count) + " times on balance)");
      }
      if (count <= 0) {
        continue;
      }
      ++countedItems;
      const std::string relative = stdfs::path(path).lexically_relative(mTreePath).string();
      const auto expected = mManifest.find(relative);
      if (expected == mManifest.end()) {
        // A folder above the tree.
        if (!stdfs::is_directory(destination / stdfs::path(path).relative_path())) {
          missing.push_back(path + " (a folder)");
        }
        continue;
      }
      countedFiles += IsFile(expected->second) ? 1 : 0;
      const auto there = found.find(relative);
      if (relative == ".") {
        if (!stdfs::is_directory(TreeIn(destination))) {
          missing.push_back(path + " (the tree's folder)");
        }
      } else if (there == found.end()) {
        missingFiles += IsFile(expected->second) ? 1 : 0;
        missing.push_back(relative + " (" + Describe(expected->second) + ")");
      } else if (!(there->second == expected->second)) {
        wrong.push_back(relative + " (" + Describe(there->second) + ", expected " + Describe(expected->second) + ")");
      }
    }
    // Final names: whatever carries its own name is the tree's.
    std::size_t namedFiles = 0;
    std::size_t scratch = 0;
    std::size_t awaiting = 0;  // folders still to get their mode
    std::vector<std::string> partial;
    for (const auto& [path, item] : found) {
      if (IsScratch(path)) {
        ++scratch;
        continue;
      }
      namedFiles += IsFile(item) ? 1 : 0;
      const auto expected = mManifest.find(path);
      if (run.cut && expected != mManifest.end() &&
          AwaitsItsMode(TreeIn(destination) / path, item, &expected->second, rights)) {
        ++awaiting;
        continue;
      }
      if (expected == mManifest.end() || !(expected->second == item)) {
        partial.push_back(path + " (" + Describe(item) + ")");
      }
    }
    // Kept: over a complete restore, each entry stays, under its name or moved aside.
    std::vector<std::string> lost;
    if (overwrite) {
      for (const auto& [path, item] : mManifest) {
        const auto there = found.find(path);
        const auto aside = found.find(path + kMovedAsideSuffix);
        if (run.cut && there != found.end() &&
            AwaitsItsMode(TreeIn(destination) / path, there->second, &item, rights)) {
          continue;
        }
        if ((there == found.end() || !(there->second == item)) && (aside == found.end() || !(aside->second == item))) {
          lost.push_back(path + " (" + Describe(item) + ")");
        }
      }
    }
    std::cout << "crash_tests: trial " << trial << ": " << mCutText << "; " << countedFiles << " files counted ("
              << countedItems << " items), " << namedFiles << " of the tree's " << mTreeFiles
              << " files on the disk under their names, " << scratch << " scratch names; counted but missing "
              << missingFiles << " files and " << missing.size() - missingFiles
              << " folders or links, counted but wrong " << wrong.size() << ", wrong under their names "
              << partial.size() << (overwrite ? ", earlier copies lost " + std::to_string(lost.size()) : "")
              << ", folders still to get their mode " << awaiting << std::endl;

    ++mChecks["counted"];
    if (!missing.empty() || !wrong.empty() || !miscounted.empty()) {
      std::string text;
      text += missing.empty() ? "" : " missing " + Some(missing);
      text += wrong.empty() ? "" : " wrong " + Some(wrong);
      text += miscounted.empty() ? "" : " miscounted " + Some(miscounted);
      Fail(trial, "counted", "of " + std::to_string(countedItems) + " items the restore counted," + text);
    }
    ++mChecks["final names"];
    if (!partial.empty()) {
      Fail(trial, "final names", "entries under their names that are not the tree's: " + Some(partial));
    }
    if (overwrite) {
      ++mChecks["kept"];
      if (!lost.empty()) {
        Fail(trial, "kept", "entries of the earlier restore under neither their names nor moved aside: " + Some(lost));
      }
    }
    stdfs::remove_all(destination);
  }

  // ---- Power cuts of the backup, with the vault cache on the file system: its vault database, its log and the
  // archive written at the close. Storage lies on the ordinary disk. An uncut backup measures the segments the cuts
  // fall in; each trial changes the tree, cuts a backup of it at a seeded point of one of them (the opening, the
  // search, the file phase, the closing of the vault database; or, with --backup-cuts, the points PlanBackupCut
  // names), lets the run end, mounts the file system again, and checks:
  //   newest archived, cache           a restore of the newest snapshot whose archive is in storage, with the
  //                                    machine's cache as the cut left it, equals the tree that snapshot saved (the
  //                                    cut run's own when its archive got out: a power cut after the run);
  //   newest archived, storage alone   the same restore into a fresh cache, as on a new machine;
  //   next backup   a backup of the tree with the machine's cache, on the file system as the cut left it, succeeds
  //                 without errors (its opening rolls back what the cut run left unfinished);
  //   restored      a restore of that backup's snapshot equals the tree.

  ChildOutcome BackupOnDisk(const std::string& log, const std::optional<KillPlan>& plan) {
    return mChildren.Run(WithPassword({"backup", mTreePath.string(), mBackupStorage.string(), BackupCache().string()}),
                         log, plan);
  }

  stdfs::path BackupCache() const { return mDisk.Point() / "vault-cache"; }

  // The changes of a trial: new small files besides the changes, which keep the tree about the size it began with,
  // so that the file phase has many items to commit. What they were, one word each.
  std::string ChangeTreeForBackup() {
    mTree.WriteSmall(kSmallFilesPerBackup);
    return "new-small*" + std::to_string(kSmallFilesPerBackup) + " " +
           mTree.Change(4 + static_cast<int>(mRandom.Below(12)));
  }

  void RunBackupTrials() {
    // The first backup makes the vault; the second, after changes such as a trial makes, measures the segments.
    for (const std::string which : {"first-backup", "uncut-backup"}) {
      if (which == "uncut-backup") {
        ChangeTreeForBackup();
      }
      const ChildOutcome uncut = BackupOnDisk(Log(0, which), std::nullopt);
      ++mChecks["uncut backup"];
      if (!uncut.Succeeded()) {
        Fail(0, "uncut backup", uncut.Failure(Log(0, which)));
        return;
      }
      mBackupManifests[uncut.snapshot] = Scan(mTreePath);
      for (std::size_t mark = 1; mark < kBackupCutSegments.size() + 1; ++mark) {
        mBackupSegmentSeconds[mark - 1] = uncut.marks[mark + 1] - uncut.marks[mark];
      }
      std::cout << "crash_tests: " << which << " with the vault cache on " << mDisk.Point().string() << ": "
                << uncut.seconds << " s, snapshot " << uncut.snapshot << std::endl;
    }
    for (int trial = 1; trial <= mOptions.backups; ++trial) {
      RunBackupTrial(mOptions.trials + trial);
    }
  }

  void RunBackupTrial(int trial) {
    std::string changes = ChangeTreeForBackup();
    // With --backup-cuts, the trial's cut; a file of several bundles for a cut inside it, gone after the trial.
    const std::string kind = mOptions.backupCuts.empty()
                                 ? std::string()
                                 : mOptions.backupCuts[mBackupCutCount++ % mOptions.backupCuts.size()];
    const BigFile big(
        kind == "multi-bundle" ? mTreePath / "big" / ("b" + std::to_string(trial) + ".dat") : stdfs::path(),
        mOptions.seed, changes);
    const Manifest current = Scan(mTreePath);
    if (mBackupSegmentOrder.empty()) {
      for (std::size_t segment = 0; segment < kBackupCutSegments.size(); ++segment) {
        mBackupSegmentOrder.push_back(segment);
      }
      for (std::size_t i = mBackupSegmentOrder.size() - 1; i > 0; --i) {
        std::swap(mBackupSegmentOrder[i], mBackupSegmentOrder[mPlanRandom.Below(i + 1)]);
      }
    }
    const std::size_t segment = mBackupSegmentOrder.back();
    mBackupSegmentOrder.pop_back();
    const double fraction = mPlanRandom.Unit();
    const int root = mDisk.OpenRoot();
    int shutdownError = 0;
    KillPlan plan;
    plan.segment = segment + 1;  // the stage that begins it
    plan.delay = fraction * mBackupSegmentSeconds[segment];
    plan.cut = [root, &shutdownError] { shutdownError = Ext4Mount::ShutDown(root); };
    std::string planned;
    std::optional<std::uint64_t> bigAt;  // where the run was reading the file of several bundles when it was cut
    if (!kind.empty()) {
      planned = PlanBackupCut(kind, plan, big.path);
      if (!big.path.empty()) {
        plan.beforeCut = [&big, &bigAt](pid_t child) { bigAt = ReadingAt(child, big.path); };
      }
    }
    const std::string log = Log(trial, "cut-backup");
    const ChildOutcome run = BackupOnDisk(log, plan);
    ::close(root);
    mDisk.Remount();

    std::ostringstream cut;
    cut.precision(3);
    cut << std::fixed;
    if (run.cut && run.whenSeconds) {
      cut << "backup cut at " << run.cutSeconds << " s, " << run.cutSeconds - *run.whenSeconds << " s after "
          << (big.path.empty() ? "the run's archive appeared" : "the run's reading passed the point") << " at "
          << *run.whenSeconds << " s, " << (run.reported && run.reportedSeconds <= run.cutSeconds ? "after" : "before")
          << " the run reported its end";
      if (!big.path.empty()) {
        cut << ", the run reading the file at "
            << (bigAt ? std::to_string(*bigAt >> 20) + " MiB" : std::string("no point (not open)"));
      }
      ++mCuts["backup after " + kind.substr(0, kind.find(':'))];
    } else if (run.cut) {
      cut << "backup cut at " << run.cutSeconds << " s in " << kSegmentNames[run.lastMark];
      ++mCuts["backup " + kSegmentNames[run.lastMark]];
    } else {
      cut << "backup ran to its end before the cut";
      ++mCuts["(backup ran to its end)"];
    }
    if (planned.empty()) {
      cut << " (planned: " << fraction << " of the " << kBackupCutSegments[segment] << ", "
          << mBackupSegmentSeconds[segment] << " s in an uncut backup)";
    } else {
      cut << " (planned: " << planned << ")";
    }
    mCutText = cut.str();
    std::cout << "crash_tests: trial " << trial << ": " << changes << "; " << mCutText << std::endl;

    ++mChecks["backup run"];
    if (run.hung) {
      Fail(trial, "backup run", "the backup did not end after the cut: " + run.Failure(log));
    } else if (shutdownError != 0) {
      Fail(trial, "backup run", std::string("EXT4_IOC_SHUTDOWN failed: ") + std::strerror(shutdownError));
    } else if (!run.cut && !run.Succeeded()) {
      Fail(trial, "backup run", "the backup ended before the cut, and failed: " + run.Failure(log));
    } else if (plan.when && !run.whenSeconds) {
      Fail(trial, "backup run", "the cut's condition never held (log " + log + ")");
    } else if (!big.path.empty() && !bigAt) {
      Fail(trial, "backup run",
           "the cut missed the file of several bundles: the run did not have it open (log " + log + ")");
    }
    if (run.Succeeded()) {
      mBackupManifests[run.snapshot] = current;
    }
    CheckNewestArchived(trial, current);

    const std::string nextLog = Log(trial, "next-backup");
    const ChildOutcome next = BackupOnDisk(nextLog, std::nullopt);
    ++mChecks["next backup"];
    if (!next.Succeeded()) {
      Fail(trial, "next backup", next.Failure(nextLog));
      return;
    }
    mBackupManifests[next.snapshot] = current;
    const stdfs::path destination = stdfs::absolute(mOptions.work / "restored").lexically_normal();
    stdfs::remove_all(destination);
    const std::string restoreLog = Log(trial, "restore");
    const ChildOutcome restore = mChildren.Run(WithPassword({"restore", mBackupStorage.string(), BackupCache().string(),
                                                             std::to_string(next.snapshot), destination.string()}),
                                               restoreLog);
    ++mChecks["restored"];
    if (!restore.Succeeded()) {
      Fail(trial, "restored",
           "restore of snapshot " + std::to_string(next.snapshot) + " failed: " + restore.Failure(restoreLog));
    } else {
      const std::string differences = Differences(current, Scan(destination / mTreePath.relative_path()));
      if (!differences.empty()) {
        Fail(trial, "restored", "restore of snapshot " + std::to_string(next.snapshot) + ": " + differences);
      }
    }
    stdfs::remove_all(destination);
  }

  std::string BackupCutList() const {
    std::string list;
    for (const std::string& kind : mOptions.backupCuts) {
      list += (list.empty() ? "" : ",") + kind;
    }
    return list;
  }

  // The cut of a trial of --backup-cuts in the plan, in place of the seeded segment's; what it was planned as.
  //   completion     at the stage that follows the snapshot's completion (the closing of the vault database), at once.
  //                  The run's archive is not made yet: the newest archive in storage is the previous snapshot's,
  //                  which the cache has long held complete, so this cut cannot catch an archive made before its
  //                  database was on the disk, nor an opening that keeps a cache that lost the archived snapshot's
  //                  end (the "archive" cuts do). It checks that a run cut between its completion and its archive
  //                  leaves a cache the next backup builds on, and that nothing reports the cut snapshot archived.
  //   archive[:MS]   MS milliseconds after the run's archive appears in storage (the run may have ended by then);
  //                  without MS, 0, 100, 300 and 1000 in turn
  //   multi-bundle   inside the file big, of several bundles (about 6.4) and new in the trial: once the reading has
  //                  passed the file's second bundle's worth (20 MiB) and a bundle has been stored since the reading
  //                  passed its first (10 MiB; the walk takes its blocks at most 2 MiB behind the reading): that
  //                  bundle holds the file's first blocks, unless an earlier bundle's upload lagged that long
  std::string PlanBackupCut(const std::string& kind, KillPlan& plan, const stdfs::path& big) {
    if (kind == "completion") {
      plan.segment = 4;  // "BACKUP CLOSING/UPLOADING DB", just after the completion's commit
      plan.delay = 0;
      return "just after the snapshot's completion";
    }
    if (kind == "multi-bundle") {
      // The bundles stored when the reading was first seen past the file's first bundle's worth.
      auto storedAtFirstBundle = std::make_shared<std::optional<std::size_t>>();
      plan.when = [this, big, storedAtFirstBundle](pid_t child) {
        const std::optional<std::uint64_t> at = ReadingAt(child, big);
        if (!at) {
          return false;
        }
        if (!*storedAtFirstBundle && *at >= kBigFileBundleBytes) {
          *storedAtFirstBundle = StoredBundleCount();
        }
        return *storedAtFirstBundle && *at >= kBigFileCutAt && StoredBundleCount() > **storedAtFirstBundle;
      };
      plan.delay = 0;
      return "inside a new file of " + std::to_string(kBigFileBytes >> 20) + " MiB, once its reading passed " +
             std::to_string(kBigFileCutAt >> 20) + " MiB and a bundle was stored after it passed " +
             std::to_string(kBigFileBundleBytes >> 20) + " MiB";
    }
    static constexpr std::array<int, 4> kDelays = {0, 100, 300, 1000};
    const int milliseconds = kind == "archive" ? kDelays[mArchiveCuts++ % kDelays.size()] : std::stoi(kind.substr(8));
    const std::int64_t before = zel::runner::NewestArchivedSnapshot(mBackupStorage.string());
    plan.when = [storage = mBackupStorage.string(), before](pid_t) {
      return zel::runner::NewestArchivedSnapshot(storage) > before;
    };
    plan.delay = milliseconds / 1000.0;
    return std::to_string(milliseconds) + " ms after the run's archive appears";
  }

  // A new file of incompressible bytes, kBigFileBytes of them, for the time the object lives; none for an empty path.
  struct BigFile {
    BigFile(stdfs::path file, std::uint64_t seed, std::string& changes) : path(std::move(file)) {
      if (path.empty()) {
        return;
      }
      stdfs::create_directories(path.parent_path());
      std::mt19937_64 engine(seed ^ std::hash<std::string>()(path.string()));
      std::string bytes(kBigFileBytes, '\0');
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t word = engine();
        std::memcpy(&bytes[i], &word, sizeof word);
      }
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        throw std::runtime_error("cannot write " + path.string());
      }
      changes += " big-file";
    }
    ~BigFile() {
      std::error_code ignored;
      if (!path.empty()) {
        stdfs::remove(path, ignored);
      }
    }
    BigFile(const BigFile&) = delete;
    BigFile& operator=(const BigFile&) = delete;
    stdfs::path path;
  };

  // Bundles in the backups' storage (the whole ones, under their names).
  std::size_t StoredBundleCount() const {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& vault : stdfs::directory_iterator(mBackupStorage / "BACKUPS" / "v2.0", error)) {
      std::error_code inner;
      for (const auto& entry : stdfs::directory_iterator(vault.path() / "BUNDLES", inner)) {
        const std::string name = entry.path().filename().string();
        count += name.size() == 10 &&
                         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; })
                     ? 1
                     : 0;
      }
    }
    return count;
  }

  // After a cut, before any run heals the vault cache: the newest snapshot whose archive is in storage comes back
  // whole with the cache as the cut left it (the machine's next restore), and from storage alone into a fresh cache
  // (a new machine).
  void CheckNewestArchived(int trial, const Manifest& current) {
    const std::int64_t newest = zel::runner::NewestArchivedSnapshot(mBackupStorage.string());
    auto expected = mBackupManifests.find(newest);
    if (expected == mBackupManifests.end() && !mBackupManifests.empty() && newest > mBackupManifests.rbegin()->first) {
      // The cut run's own archive: its snapshot completed, whatever the run could report after the cut.
      expected = mBackupManifests.emplace(newest, current).first;
    }
    // What left the machine was on its disk first: the cache holds that snapshot complete of its own, before any
    // opening could take the archive over it.
    ++mChecks["newest archived, complete in the cache"];
    const int state = CachedSnapshotState(newest);
    if (state != kSnapshotComplete) {
      Fail(trial, "newest archived, complete in the cache",
           "the vault cache holds snapshot " + std::to_string(newest) + ", whose archive is in storage, in state " +
               std::to_string(state) + " (-1: not at all), not complete");
    }
    const stdfs::path fresh = stdfs::absolute(mOptions.work / "new-machine-cache").lexically_normal();
    for (const auto& [check, cache] : {std::make_pair("newest archived, cache", BackupCache()),
                                       std::make_pair("newest archived, storage alone", fresh)}) {
      ++mChecks[check];
      if (expected == mBackupManifests.end()) {
        Fail(trial, check,
             "the newest archive in storage is of snapshot " + std::to_string(newest) +
                 ", which no backup of the test completed");
        continue;
      }
      stdfs::remove_all(fresh);
      const stdfs::path destination = stdfs::absolute(mOptions.work / "restored").lexically_normal();
      stdfs::remove_all(destination);
      const std::string log = Log(trial, cache == fresh ? "storage-alone" : "cache-restore");
      const ChildOutcome restore = mChildren.Run(WithPassword({"restore", mBackupStorage.string(), cache.string(),
                                                               std::to_string(newest), destination.string()}),
                                                 log);
      if (!restore.Succeeded()) {
        Fail(trial, check, "restore of snapshot " + std::to_string(newest) + " failed: " + restore.Failure(log));
      } else {
        const std::string differences = Differences(expected->second, Scan(destination / mTreePath.relative_path()));
        if (!differences.empty()) {
          Fail(trial, check, "restore of snapshot " + std::to_string(newest) + ": " + differences);
        }
      }
      stdfs::remove_all(destination);
    }
    stdfs::remove_all(fresh);
  }

  // The state of a snapshot in the vault cache's database, as a connection finds it (a journal the cut left is rolled
  // back, as by any opening); -1 when it holds no such snapshot or no database.
  int CachedSnapshotState(std::int64_t snapshot) const {
    int state = -1;
    stdfs::path database;
    std::error_code error;
    for (const auto& entry : stdfs::directory_iterator(BackupCache(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 10 && name.compare(name.size() - 10, 10, "-backup.db") == 0) {
        database = entry.path();
      }
    }
    sqlite3* db = nullptr;
    if (!database.empty() && sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "select state from snapshots where snapshotid = ?;", -1, &statement, nullptr) ==
          SQLITE_OK) {
        sqlite3_bind_int64(statement, 1, snapshot);
        if (sqlite3_step(statement) == SQLITE_ROW) {
          state = sqlite3_column_int(statement, 0);
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return state;
  }

  // Where the process reads the file (the offset of a descriptor it has open on it, the furthest of them); none when
  // it does not have it open.
  static std::optional<std::uint64_t> ReadingAt(pid_t process, const stdfs::path& file) {
    std::optional<std::uint64_t> at;
    const stdfs::path proc = "/proc/" + std::to_string(process);
    std::error_code error;
    for (const auto& entry : stdfs::directory_iterator(proc / "fd", error)) {
      std::error_code unreadable;
      if (stdfs::read_symlink(entry.path(), unreadable) != file) {
        continue;
      }
      std::ifstream info(proc / "fdinfo" / entry.path().filename());
      std::string key;
      std::uint64_t position = 0;
      if (info >> key >> position && key == "pos:") {
        at = std::max(at.value_or(0), position);
      }
    }
    return at;
  }

  void Fail(int trial, const std::string& check, const std::string& what) {
    mFailures.push_back({trial, check, mCutText, what});
    std::cout << "crash_tests: trial " << trial << ": FAILED " << check << ": " << what << std::endl;
  }

  int Summarise() {
    std::cout << "crash_tests: seed " << mOptions.seed << ", " << mOptions.trials << " power cuts of the restore and "
              << mOptions.backups << " of the backup:";
    for (const auto& [what, count] : mCuts) {
      std::cout << " " << what << " " << count << ";";
    }
    std::cout << "\ncrash_tests: checks:";
    std::map<std::string, int> failed;
    for (const Failure& failure : mFailures) {
      ++failed[failure.check];
    }
    std::size_t total = 0;
    for (const auto& [check, count] : mChecks) {
      std::cout << " " << check << " " << count - failed[check] << " of " << count << " passed;";
      total += static_cast<std::size_t>(count);
    }
    std::cout << "\n";
    for (const Failure& failure : mFailures) {
      std::cout << "crash_tests: FAILED trial " << failure.trial << ", " << failure.check << " [" << failure.kill
                << "]: " << failure.what << "\n";
    }
    std::cout << total - mFailures.size() << " passed, " << mFailures.size() << " failed\n";
    if (!mFailures.empty()) {
      std::cout << "crash_tests: again with --seed " << mOptions.seed << " --trials " << mOptions.trials
                << " --backups " << mOptions.backups
                << (mOptions.backupCuts.empty() ? "" : " --backup-cuts " + BackupCutList())
                << " (the cut points depend on timing too)\n";
    }
    return mFailures.empty() ? 0 : 1;
  }

  // The segments of a restore that the cuts fall in, each once in every two trials, in a seeded order: its walk,
  // from the first item its report counts to the last (the files written, and placed batch by batch), and its
  // closing, from the last item counted to its report (the last batch placed, the last sync, the vault database
  // closed). The opening before (the vault database opened) writes nothing to the destination but a few folders.
  std::size_t NextSegment() {
    if (mSegmentOrder.empty()) {
      mSegmentOrder = {kWalk, kClosing};
      if (mPlanRandom.Below(2) == 0) {
        std::swap(mSegmentOrder[0], mSegmentOrder[1]);
      }
    }
    const std::size_t segment = mSegmentOrder.back();
    mSegmentOrder.pop_back();
    return segment;
  }

  static constexpr std::size_t kWalk = 0;
  static constexpr std::size_t kClosing = 1;
  static constexpr std::array<const char*, 2> kSegmentText = {"walk", "closing"};
  // The segments of a backup that its cuts fall in, each once in every four trials, in a seeded order: those that
  // write to the vault cache, from the stage that begins each to the next.
  static constexpr std::array<const char*, 4> kBackupCutSegments = {"opening", "search", "file phase",
                                                                    "db archive/upload"};
  static constexpr std::uint64_t kPlanStream = 0x9e3779b97f4a7c15ull;
  // Small files: several batches of files that wait for their names, and several syncs.
  static constexpr int kSmallFiles = 2500;
  static constexpr int kSmallFilesPerBackup = 500;
  // The file of several bundles of a "multi-bundle" cut, a bundle's worth of it (bundles of about 10 MiB), and where
  // its reading must be for the cut. Six bundles' worth: with three, the walk on a busy machine of two processors read
  // the file to its end before the bundle after its first 10 MiB was stored, and the cut's condition never held.
  static constexpr std::size_t kBigFileBytes = 64u << 20;
  static constexpr std::uint64_t kBigFileBundleBytes = 10u << 20;
  static constexpr std::uint64_t kBigFileCutAt = 20u << 20;
  // A snapshot's state in the vault database once its backup completed.
  static constexpr int kSnapshotComplete = 1;
  Options mOptions;
  Random mRandom;
  Random mPlanRandom;
  Children mChildren;
  stdfs::path mTreePath;
  stdfs::path mStorage;
  stdfs::path mCache;
  stdfs::path mLogs;
  Tree mTree;
  Ext4Mount mDisk;
  Manifest mManifest;
  std::size_t mTreeFiles = 0;
  std::int64_t mSnapshot = -1;
  RestoreLength mFresh;
  RestoreLength mOverwrite;
  std::vector<std::size_t> mSegmentOrder;
  stdfs::path mComplete;  // a complete restore, synced, that no trial has cut a restore over yet
  stdfs::path mBackupStorage;
  std::array<double, 4> mBackupSegmentSeconds{};
  std::vector<std::size_t> mBackupSegmentOrder;
  // The trees of the snapshots the backups completed, by snapshot id; the cuts of --backup-cuts made so far, and
  // those after an archive.
  std::map<std::int64_t, Manifest> mBackupManifests;
  std::size_t mBackupCutCount = 0;
  std::size_t mArchiveCuts = 0;
  std::string mCutText;
  std::map<std::string, int> mCuts;
  std::map<std::string, int> mChecks;
  std::vector<Failure> mFailures;
};

int Usage() {
  std::cerr
      << "usage: crash_tests [--trials N] [--restores N] [--seed S] [--work DIR] [--segment NAME] [--password P]\n"
      << "       crash_tests --device LOOP --mount DIR [--trials N] [--backups N] [--backup-cuts LIST] [--seed S] "
         "[--work DIR] [--password P]\n";
  std::cerr << "segments:";
  for (const std::string& name : kSegmentNames) {
    std::cerr << " \"" << name << "\"";
  }
  std::cerr << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "backup" || args[0] == "restore")) {
    return RunChild(args);
  }
  Options options;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i + 1 >= args.size()) {
        return Usage();
      }
      if (args[i] == "--trials") {
        options.trials = std::stoi(args[++i]);
      } else if (args[i] == "--restores") {
        options.restores = std::stoi(args[++i]);
      } else if (args[i] == "--seed") {
        options.seed = std::stoull(args[++i]);
        options.seedGiven = true;
      } else if (args[i] == "--segment") {
        const auto found = std::find(kSegmentNames.begin(), kSegmentNames.end(), args[++i]);
        if (found == kSegmentNames.end()) {
          return Usage();
        }
        options.segment = static_cast<std::size_t>(found - kSegmentNames.begin());
      } else if (args[i] == "--password") {
        options.password = args[++i];
      } else if (args[i] == "--work") {
        options.work = args[++i];
      } else if (args[i] == "--device") {
        options.device = args[++i];
      } else if (args[i] == "--mount") {
        options.mount = args[++i];
      } else if (args[i] == "--backups") {
        options.backups = std::stoi(args[++i]);
      } else if (args[i] == "--backup-cuts") {
        std::istringstream list(args[++i]);
        for (std::string kind; std::getline(list, kind, ',');) {
          const bool delay =
              kind.rfind("archive:", 0) == 0 && kind.size() > 8 &&
              std::all_of(kind.begin() + 8, kind.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
          if (kind != "completion" && kind != "archive" && kind != "multi-bundle" && !delay) {
            return Usage();
          }
          options.backupCuts.push_back(kind);
        }
      } else {
        return Usage();
      }
    }
  } catch (const std::exception&) {
    return Usage();
  }
  if (!options.seedGiven) {
    options.seed = static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count()) % 1000000;
  }
  if (options.device.empty() != options.mount.empty() || (options.backups != 0 && options.device.empty())) {
    return Usage();
  }
  if (!options.device.empty()) {
    std::cout << "crash_tests: seed " << options.seed << ", " << options.trials << " power cuts of the restore and "
              << options.backups << " of the backup on " << options.device << " at " << options.mount.string()
              << ", work folder " << options.work.string() << std::endl;
    try {
      return PowerCutTest(options, stdfs::read_symlink("/proc/self/exe").string()).Run();
    } catch (const Skip& e) {
      std::cout << "crash_tests: skipped: " << e.what() << std::endl;
      return kSkipped;
    } catch (const std::exception& e) {
      std::cerr << "crash_tests: " << e.what() << "\n";
      return 2;
    }
  }
  std::cout << "crash_tests: seed " << options.seed << ", " << options.trials << " trials, " << options.restores
            << " restore trials, " << (options.password.empty() ? "a plain" : "an encrypted") << " volume, work folder "
            << options.work.string() << std::endl;
  try {
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    return CrashTest(options, self).Run();
  } catch (const std::exception& e) {
    std::cerr << "crash_tests: " << e.what() << "\n";
    return 2;
  }
}
