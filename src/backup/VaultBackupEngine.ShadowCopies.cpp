// Shadow copies for a backup: whether the run reads the volume from shadow copies, and if so making them and
// switching the source to a chroot view over their mount folder. Nothing here fails the backup: a failure leaves
// the live file system as the source. A stop request is passed on.

#include "backup/VaultBackupEngine.h"

#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/PathText.h"
#include "fs/ChrootFs.h"
#include "os/Environment.h"
#include "os/ShadowCopies.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/exceptions.hpp>

#include <array>
#include <map>
#include <string>

namespace zel {

namespace {

// The texts that switch a registry flag on; anything else (also a different case) leaves it off.
bool IsTrueRegistryText(const std::string& text) {
  static const std::array<const char*, 14> kTrue = {"1",  "true", "True", "TRUE", "T", ".T.", "on",
                                                    "On", "ON",   "Y",    "Yes",  "y", "yes", "YES"};
  for (const char* value : kTrue) {
    if (text == value) {
      return true;
    }
  }
  return false;
}

std::string ValueOrNull(const std::string& value) {
  return value.empty() ? std::string("<null>") : value;
}

// An inclusion pattern as a path: a drive-letter pattern ("C:\...") in the Windows style, anything else in the
// host's.
Path InclusionPath(const std::string& pattern) {
  if (pattern.size() >= 3 && pattern[1] == ':' && pattern[2] == '\\') {
    return Path(pattern, PathStyle::Windows);
  }
  return Path(pattern);
}

}  // namespace

bool VaultBackupEngine::UsingShadowCopy() {
  ZEL_TRACE();
  mUsingVss = mShadowCopiesByDefault();
  mVssSkipCleanup = false;
  ZEL_LOG_INFO("Checking VSS settings");
  const boost::property_tree::ptree preferences = GetConfiguration().GetSection("SystemPreferences");

  // The configuration and the registry only ever switch shadow copies off.
  const char* const configWords = "could not read config value to disable VSS flag";
  try {
    const int disable = preferences.get<int>("BackupControls.DisableVss");
    ZEL_LOG_INFO("Disable VSS flag: " << disable);
    if (disable != 0) {
      mUsingVss = false;
    }
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("exception: " << configWords << ": " << e.GetOriginatingDescription());
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("exception: " << configWords << ": " << e.what());
  }

  const char* const registryWords = "could not read registry value to disable VSS flag";
  try {
    std::map<std::string, std::string> values = Environment::GetAgentRegistryStrings();
    const std::string disable = values["VssDisable"];
    ZEL_LOG_INFO("VSS disabled registry flag: " << ValueOrNull(disable));
    if (IsTrueRegistryText(disable)) {
      mUsingVss = false;
    }
    const std::string skipCleanup = values["VssSkipCleanup"];
    ZEL_LOG_INFO("VSS skip-cleanup registry flag: " << ValueOrNull(skipCleanup));
    if (IsTrueRegistryText(skipCleanup)) {
      mVssSkipCleanup = true;
    }
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("exception: " << registryWords << ": " << e.GetOriginatingDescription());
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("exception: " << registryWords << ": " << e.what());
  }

  ZEL_LOG_INFO((mUsingVss ? "Using VSS" : "VSS disabled"));
  return mUsingVss;
}

void VaultBackupEngine::CreateShadowCopies() {
  ZEL_TRACE();
  const char* const words = "VSS snapshot failed! Proceeding with normal backup.";
  try {
    if (!mVssSkipCleanup) {
      if (mShadowCopies != nullptr) {
        mShadowCopies->ClearAllVssSnapshots();
      } else {
        Environment::ClearAllVssSnapshots();
      }
    }
    bool madeCopy = false;
    if (mSettings.mInclusions != nullptr) {
      for (const FsFilter& filter : *mSettings.mInclusions) {
        const Path path = InclusionPath(filter.GetPattern());
        ZEL_LOG_INFO("Checking pattern for VSS: " << path.GetText());
        if (!path.HasRoot()) {
          continue;
        }
        if (mShadowCopies != nullptr) {
          mShadowCopies->CreateVssSnapshot(path, mSettings.mVssDirectory);
        } else {
          Environment::CreateVssSnapshot(path, mSettings.mVssDirectory);
        }
        madeCopy = true;
      }
    }
    if (madeCopy) {
      mSourceFs = boost::make_shared<ChrootFs>(mSettings.mVssDirectory, Path(boost::filesystem::current_path()));
    }
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("exception: " << words << ": " << e.GetOriginatingDescription());
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_WARN("interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("exception: " << words << ": " << e.what());
  }
}

}  // namespace zel
