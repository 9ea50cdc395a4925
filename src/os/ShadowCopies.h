#pragma once

// zel::ShadowCopies: makes point-in-time copies of a drive reachable as folders, and deletes the copies it made.
// For drive C it runs "vssadmin create shadow /for=C:", links the copy's device path to the folder C inside the
// caller's mount folder ("mklink /d"), and remembers the copy (ID -> device path) in its records; the clean-up at
// the start of the next backup runs "vssadmin delete shadows /quiet /shadow=<ID>" for every remembered copy and
// forgets each one, whether its delete succeeded or not.
//
// The logic is platform-free: the commands go to an injected ShadowCopyHost as argument vectors (never through a
// shell) and the records to an injected ShadowCopyRecords. Drive letters are accepted only as one ASCII letter
// and shadow-copy IDs only as braced GUIDs, so no stored or outside value can change what a command does; a
// value that fails is refused before any command runs. A copy's record is written as soon as its ID is parsed,
// before it is linked, so a copy whose link fails is still deleted by the next clean-up.
//
// Threads: no lock and no state of its own; the host and the records are borrowed and must outlive the object.
// The records and the mount folder are process-wide, so callers run one backup at a time.
//
// Errors: 3047 (zel::ExCode::ShadowCopy) "Invalid root drive format", "Invalid or missing root drive delimiter",
// "Failure to mount VSS snapshot" from CreateVssSnapshot. Whatever the host or the records throw (9012 where the
// host has no shadow copies, 3046 when a command cannot be run, a file-system error when the mount folder cannot
// be made) goes through unchanged, except in UnmountDriveVssSnapshot, which logs it. A retry does not help.

#include "foundation/Path.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zel {

// The name of the mount folder inside the agent's cache folder.
inline constexpr const char* kShadowCopyFolderName = "vss";

// The agent's mount folder: the "vss" folder inside its cache folder.
Path GetShadowCopyFolder(const Path& cacheFolder);

// How much of a command's standard output is looked at.
inline constexpr std::size_t kCommandOutputLimit = 512;

struct CommandResult {
  int status = 0;      // the program's exit code: 0 is success
  std::string output;  // its standard output, at least the first kCommandOutputLimit + 1 bytes of it
};

// The injected command runner: what the shadow-copy logic needs of the platform. Called on the caller's thread.
class ShadowCopyHost {
 public:
  virtual ~ShadowCopyHost() = default;

  // Runs arguments[0] with the arguments and waits for it, without a time-out. Every argument reaches the
  // program as one argument, unchanged: a host whose programs must go through a command interpreter (on
  // Windows "mklink" and "rd" are built into it) quotes each argument for that interpreter. Throws when the
  // program cannot be run at all (9012 where shadow copies are not supported).
  virtual CommandResult Run(const std::vector<std::string>& arguments) = 0;
  virtual bool FolderExists(const Path& folder) = 0;
  // Creates the folder with all missing parents; throws the file-system error.
  virtual void CreateFolders(const Path& folder) = 0;
};

// The remembered shadow copies: shadow-copy ID -> device path. The agent's are the string values of the
// "ShadowCopies" subkey of its registry key.
class ShadowCopyRecords {
 public:
  virtual ~ShadowCopyRecords() = default;

  // Adds or replaces one record; false when it could not be stored.
  virtual bool Write(const std::string& shadowId, const std::string& shadowDevice) = 0;
  // False when it could not be removed (or was not there).
  virtual bool Remove(const std::string& shadowId) = 0;
  // Every record, sorted by ID in ascending byte order; empty when none can be read.
  virtual std::map<std::string, std::string> ReadAll() = 0;
};

// One ASCII letter, A-Z in either case.
bool IsValidDriveLetter(const std::string& driveLetter);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with hexadecimal digits in either case.
bool IsValidShadowCopyId(const std::string& shadowId);

class ShadowCopies {
 public:
  ShadowCopies(ShadowCopyHost& host, ShadowCopyRecords& records);

  // Makes a shadow copy of the drive of root (a Windows-style path with a drive letter) and links it at
  // mountFolder\<letter>. True on success; every failure throws (see above).
  bool CreateVssSnapshot(Path root, Path mountFolder);

  // The create-and-link step for one drive: creates mountFolder when missing, sets mountPoint before any
  // command, removes an old link there, creates the copy, records it and links it. Fills shadowId and
  // shadowDevice from the command's output. False (after an ERROR line) when a command fails, the output lacks
  // either value, the drive letter or the ID is invalid; true when the copy was created and linked.
  bool MountDriveVssSnapshot(const Path& mountFolder, const std::string& driveLetter, std::string& shadowId,
                             std::string& shadowDevice, Path& mountPoint);

  // Removes the link at mountPoint ("rd"). True when the command succeeded; a failure is logged at WARN and
  // swallowed, except a thread interruption.
  bool UnmountDriveVssSnapshot(const Path& mountPoint);

  // Deletes every remembered shadow copy, in ascending order of ID, and forgets it whatever the delete gave; a
  // record whose ID is not a braced GUID is forgotten without running anything. Always true when it returns;
  // an exception from the host ends it after the record at hand was forgotten.
  bool ClearAllVssSnapshots();

 private:
  CommandResult RunCommand(const std::vector<std::string>& arguments);

  ShadowCopyHost& mHost;
  ShadowCopyRecords& mRecords;
};

// The records kept in the agent's registry key, subkey "ShadowCopies".
class RegistryShadowCopyRecords : public ShadowCopyRecords {
 public:
  bool Write(const std::string& shadowId, const std::string& shadowDevice) override;
  bool Remove(const std::string& shadowId) override;
  std::map<std::string, std::string> ReadAll() override;
};

// The host's own runner (defined per platform). On Linux, which has no general shadow-copy facility, every
// operation throws 9012.
std::unique_ptr<ShadowCopyHost> MakePlatformShadowCopyHost();

// Whether the backup engine uses shadow copies when its configuration and the agent's "VssDisable" value say
// nothing. False on Linux: a backup then reads the live file system without trying one, and so without the
// failure line a refused shadow copy would leave. Never throws.
bool ShadowCopiesEnabledByDefault();

}  // namespace zel
