#include "os/ShadowCopies.h"

#include "foundation/Checks.h"
#include "foundation/ExCode.h"
#include "foundation/StringHelpers.h"

#include <boost/algorithm/string/trim.hpp>

namespace zel {

namespace {

const char* const kIdTag = "Shadow Copy ID";
const char* const kVolumeNameTag = "Shadow Copy Volume Name";

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string JoinArguments(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) {
      line += ' ';
    }
    line += argument;
  }
  return line;
}

// Only the two tagged lines matter; a line of another form, or another tag, is skipped.
void ParseCreateOutput(const std::string& output, std::string& shadowId, std::string& shadowDevice) {
  std::vector<std::string> lines;
  string::Split(output, "\r\n", lines, false);
  for (std::string& line : lines) {
    boost::algorithm::trim(line);
    std::vector<std::string> parts;
    string::Split(line, ':', parts, false);
    if (parts.size() != 2) {
      continue;
    }
    const std::string tag = boost::algorithm::trim_copy(parts[0]);
    const std::string value = boost::algorithm::trim_copy(parts[1]);
    if (tag == kIdTag) {
      shadowId = value;
      ZEL_LOG_INFO("ID: " << shadowId);
    } else if (tag == kVolumeNameTag) {
      shadowDevice = value;
      ZEL_LOG_INFO("URI: " << shadowDevice);
    }
  }
}

}  // namespace

Path GetShadowCopyFolder(const Path& cacheFolder) {
  return cacheFolder / kShadowCopyFolderName;
}

bool IsValidDriveLetter(const std::string& driveLetter) {
  return driveLetter.size() == 1 && IsAsciiLetter(driveLetter[0]);
}

bool IsValidShadowCopyId(const std::string& shadowId) {
  static const std::string kForm = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (shadowId.size() != kForm.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'x' ? !IsHexDigit(shadowId[i]) : shadowId[i] != kForm[i]) {
      return false;
    }
  }
  return true;
}

ShadowCopies::ShadowCopies(ShadowCopyHost& host, ShadowCopyRecords& records) : mHost(host), mRecords(records) {}

CommandResult ShadowCopies::RunCommand(const std::vector<std::string>& arguments) {
  ZEL_LOG_INFO(JoinArguments(arguments));
  CommandResult result = mHost.Run(arguments);
  if (result.output.size() > kCommandOutputLimit) {
    result.output.resize(kCommandOutputLimit);
    ZEL_LOG_INFO("results: " << result.output);
    // A line cut at the limit would parse as a shorter value (a device path that names another device): only
    // whole lines are kept.
    const std::string::size_type lastBreak = result.output.find_last_of("\r\n");
    result.output.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
  } else {
    ZEL_LOG_INFO("results: " << result.output);
  }
  return result;
}

bool ShadowCopies::CreateVssSnapshot(Path root, Path mountFolder) {
  ZEL_TRACE();
  root = root.GetRoot();
  ZEL_LOG_INFO("Root: " << root);
  const std::string rootText = root.ToString();
  if (rootText.size() < 3) {
    ZEL_LOG_ERROR("Invalid format for root: " << root);
    ZEL_THROW(ExCode::ShadowCopy, "Invalid root drive format");
  }
  std::vector<std::string> parts;
  string::Split(rootText, ':', parts, true);
  if (parts.size() > 2) {
    ZEL_LOG_ERROR("Invalid or missing format delimiter: " << root);
    ZEL_THROW(ExCode::ShadowCopy, "Invalid or missing root drive delimiter");
  }
  const std::string driveLetter = parts.empty() ? std::string() : parts[0];
  // The letter goes into a command line and a folder name: nothing but a letter may get there.
  if (!IsValidDriveLetter(driveLetter)) {
    ZEL_LOG_ERROR("Invalid format for root: " << root);
    ZEL_THROW(ExCode::ShadowCopy, "Invalid root drive format");
  }

  std::string shadowId;
  std::string shadowDevice;
  Path mountPoint;
  if (!MountDriveVssSnapshot(mountFolder, driveLetter, shadowId, shadowDevice, mountPoint)) {
    ZEL_LOG_ERROR("Failure mounting VSS snapshot");
    ZEL_THROW(ExCode::ShadowCopy, "Failure to mount VSS snapshot");
  }
  ZEL_LOG_INFO("VSS snapshot " << shadowId << " at " << shadowDevice << " for drive " << root << " mounted at "
                               << mountPoint);
  // The record was written by the mount step, before the link was made.
  return true;
}

bool ShadowCopies::MountDriveVssSnapshot(const Path& mountFolder, const std::string& driveLetter, std::string& shadowId,
                                         std::string& shadowDevice, Path& mountPoint) {
  ZEL_TRACE();
  shadowId.clear();
  shadowDevice.clear();
  mountPoint = Path(mountFolder.GetStyle());
  if (!IsValidDriveLetter(driveLetter)) {
    ZEL_LOG_ERROR("invalid drive letter: " << driveLetter);
    return false;
  }

  if (!mHost.FolderExists(mountFolder)) {
    ZEL_LOG_INFO("creating: " << mountFolder);
    mHost.CreateFolders(mountFolder);
  }
  mountPoint = mountFolder / driveLetter.c_str();
  UnmountDriveVssSnapshot(mountPoint);

  const CommandResult created = RunCommand({"vssadmin", "create", "shadow", "/for=" + driveLetter + ":"});
  if (created.status != 0) {
    ZEL_LOG_ERROR("code (" << created.status << ") creating shadow copy for " << driveLetter);
    return false;
  }
  ParseCreateOutput(created.output, shadowId, shadowDevice);
  if (!shadowId.empty() && !IsValidShadowCopyId(shadowId)) {
    // Such an ID could never be deleted, so it is not remembered either.
    ZEL_LOG_ERROR("invalid VSS snapshot ID: " << shadowId);
    return false;
  }
  if (!shadowId.empty()) {
    // Remembered before anything else can fail, so that the next clean-up deletes it whatever happens below.
    mRecords.Write(shadowId, shadowDevice);
  }
  if (shadowId.empty() || shadowDevice.empty()) {
    ZEL_LOG_ERROR("missing VSS snapshot info");
    return false;
  }

  const CommandResult linked = RunCommand({"mklink", "/d", mountPoint.ToString(), shadowDevice + "\\"});
  if (linked.status != 0) {
    ZEL_LOG_ERROR("code (" << linked.status << ") mounting shadow copy for " << driveLetter);
  }
  return linked.status == 0;
}

bool ShadowCopies::UnmountDriveVssSnapshot(const Path& mountPoint) {
  ZEL_TRACE();
  int status = 1;
  try {
    status = RunCommand({"rd", mountPoint.ToString()}).status;
    if (status != 0) {
      ZEL_LOG_WARN("code (" << status << ") unmounting shadow copy for " << mountPoint);
    }
  } catch (...) {
    status = 1;
    ZEL_LOG_WARN("mount point not removed: " << mountPoint);
    try {
      throw;
    }
    ZEL_CATCH_AND_LOG()
  }
  return status == 0;
}

bool ShadowCopies::ClearAllVssSnapshots() {
  ZEL_TRACE();
  for (const auto& record : mRecords.ReadAll()) {
    const std::string& shadowId = record.first;
    if (!IsValidShadowCopyId(shadowId)) {
      // Such a value names no shadow copy this agent made; it never reaches a command line.
      ZEL_LOG_ERROR("invalid VSS shadow copy ID not deleted: " << shadowId);
      mRecords.Remove(shadowId);
      continue;
    }
    const std::vector<std::string> command = {"vssadmin", "delete", "shadows", "/quiet", "/shadow=" + shadowId};
    try {
      const CommandResult deleted = RunCommand(command);
      if (deleted.status != 0) {
        ZEL_LOG_ERROR("code (" << deleted.status << ") clearing old VSS shadow copy: " << JoinArguments(command));
      }
    } catch (...) {
      // Forgotten all the same: a record that stays would be tried, and fail the same way, at every backup.
      mRecords.Remove(shadowId);
      throw;
    }
    mRecords.Remove(shadowId);
  }
  return true;
}

}  // namespace zel
