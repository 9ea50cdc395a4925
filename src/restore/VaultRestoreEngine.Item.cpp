// Restoring one item: its three names, its directory, the handler of its type, and the undoing of a failed item.

#include "restore/VaultRestoreEngine.h"
#include "bundles/AsyncBundleDownloader.h"
#include "foundation/Checks.h"
#include "restore/RestoreEngineReport.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <exception>

namespace zel {
namespace {

void AddContextFrame(Exception& e, const std::string& function, int line, ExCode::Type code,
                     const std::string& message) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, function, line, code, message));
}

}  // namespace

// Every failure of an item stops the read-ahead and undoes what this run did for the item: its temporary file goes,
// and an earlier file that this run moved aside comes back (a file under the old name that an earlier run left is
// never moved over the user's current one). The undo runs to its end whatever interrupts.
void VaultRestoreEngine::RestoreItem(VaultFile& item, const Path& directory) {
  boost::this_thread::interruption_point();
  Path restoreDirectory = directory;
  if (!restoreDirectory.IsRoot()) {
    restoreDirectory.RemoveTrailingSeparator();
  }
  Path temporary = restoreDirectory / Path(item.mName + TEMPORARY_SUFFIX);
  Path destination = restoreDirectory / Path(item.mName);
  Path old = destination + std::string(OLD_SUFFIX);
  ZEL_LOG_DEBUG("localRestoreDir = " << directory << "dest_filename = " << destination
                                     << "temp_filename = " << temporary);
  bool movedAside = false;
  std::exception_ptr failure;
  try {
    try {
      mDestination.PrepareDirectory(restoreDirectory);
    }
    ZEL_CATCH_AND_RETHROW()
    RestoreByFileType(item, destination, temporary, old, movedAside);
    return;
  } catch (...) {
    failure = std::current_exception();
  }

  try {
    std::rethrow_exception(failure);
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
  } catch (...) {
    // Told apart again below.
  }
  {
    boost::this_thread::disable_interruption holdOff;
    ZEL_LOG_ERROR("Aborting the restore");
    ZEL_ASSERT_NOT_NULL(mDownloader);
    mDownloader->Stop();
    try {
      CleanUpFailedItem(destination, temporary, old, movedAside);
    } catch (Exception& e) {
      AddContextFrame(e, ZEL_FUNCTION_NAME, __LINE__, ExCode::RestoreItem,
                      "Failed to cleanup after getting a cancellation request.");
      throw;
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (const std::exception& e) {
      ZEL_THROW(ExCode::RestoreItem, e.what());
    }
  }
  try {
    std::rethrow_exception(failure);
  } catch (Exception& e) {
    AddContextFrame(e, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown, std::string());
    throw;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_THROW(ExCode::RestoreDatabase, e.what());
  }
}

void VaultRestoreEngine::CleanUpFailedItem(const Path& destination, Path& temporary, Path& old, bool movedAside) {
  if (!temporary.IsEmpty() && mDestination.Exists(temporary)) {
    ZEL_LOG_TRACE("Deleting temp file: " << temporary);
    mDestination.Remove(temporary);
  }
  if (movedAside && !old.IsEmpty() && mDestination.Exists(old)) {
    ZEL_LOG_INFO("moving old file \"" << old << "\" back to \"" << destination << "\"");
    if (mDestination.Exists(destination)) {
      ZEL_LOG_INFO("deleting dest file name: " << destination);
      mDestination.Remove(destination);
    }
    mDestinationFs->Rename(old, destination);
  }
}

void VaultRestoreEngine::RestoreByFileType(VaultFile& item, Path& destination, Path& temporary, Path& old,
                                           bool& movedAside) {
  bool result = false;
  switch (item.mType) {
    case VaultFileType::File:
      result = RestoreFile(item, destination, temporary, old, movedAside);
      break;
    case VaultFileType::Directory:
      result = RestoreDirectory(item, destination);
      break;
    case VaultFileType::SymbolicLinkToFile:
    case VaultFileType::SymbolicLinkToDirectory:
    case VaultFileType::Junction:
      result = RestoreSymlink(item, destination);
      break;
    default: {
      const int type = static_cast<int>(item.mType);
      ZEL_LOG_ERROR("Unrecognized item type in vault: " << type);
      ZEL_LOG_INFO("restore file: " << destination << " (temp file: " << temporary << " old name: " << old
                                    << ") failed");
      // Nothing was restored: the item is an error of the report, not a restored file.
      ZEL_THROW(ExCode::NotSupported, "Unrecognized item type in vault: " + std::to_string(type));
    }
  }
  ZEL_LOG_INFO("restore file: " << destination << " (temp file: " << temporary << " old name: " << old << ") "
                                << (result ? "successful" : "failed"));
}

bool VaultRestoreEngine::RestoreDirectory(VaultFile& item, const Path& destination) {
  try {
    if (!mDestination.Exists(destination)) {
      mDestinationFs->MakeDir(destination);
    }
    mDestinationFs->SetAttributes(destination, item.mAttributes);
    return true;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

bool VaultRestoreEngine::RestoreSymlink(VaultFile& item, const Path& destination) {
  try {
    const std::string& target = item.mAttributes.mTarget;
    // A link recorded on a system of another path style (a Windows host's, say) would point nowhere sensible here.
    if (item.mParentPath.GetStyle() != Path().GetStyle()) {
      ZEL_LOG_WARN("Ignoring cross-platform link restoration {name=" << destination << ", target=" << target << "}");
      mReport.AddError(RestoreErrorType::CrossPlatformIncompatibility, destination.ToString());
      return true;
    }
    if (mOverwriteFiles && mDestination.Exists(destination)) {
      mDestination.Remove(destination);
    }
    if (mDestination.Exists(destination)) {
      return true;
    }
    const Path targetPath(target);
    switch (item.mType) {
      case VaultFileType::SymbolicLinkToFile:
        ZEL_LOG_INFO("Restoring symbolic link to file '" << destination << "', target='" << target << "'");
        mDestinationFs->CreateSymlink(destination, targetPath, false);
        break;
      case VaultFileType::SymbolicLinkToDirectory:
        ZEL_LOG_INFO("Restoring symbolic link to directory '" << destination << "', target='" << target << "'");
        mDestinationFs->CreateSymlink(destination, targetPath, true);
        break;
      default:
        ZEL_LOG_INFO("Restoring junction '" << destination << "', target='" << target << "'");
        mDestinationFs->CreateJunction(destination, targetPath);
        break;
    }
    mDestination.RecordLink(destination);
    mDestinationFs->SetAttributes(destination, item.mAttributes);
    return true;
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

}  // namespace zel
