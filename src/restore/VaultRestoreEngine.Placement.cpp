// A placed batch's names: what the sync that carried them told (TakeSyncedNames), what was moved aside for them
// removed, an item whose name is in doubt taken out of the count; each folder's renames handed to a content writer
// and their outcomes taken in file order (StartFolderRenames, PlaceFolder); a waiting file that fails undone.

#include "restore/VaultRestoreEngine.h"
#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "restore/RestoreEngineReport.h"
#include "restore/VaultRestoreEngine.Helpers.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace zel {

using restore_engine::FileSystemFailed;
using restore_engine::RenamedUnlessTaken;

void VaultRestoreEngine::TakeSyncedNames(std::vector<UnsyncedFolder>& folders,
                                         const std::vector<std::uint64_t>& failed) {
  RestoreDestination::SyncedFolders synced;
  for (UnsyncedFolder& folder : folders) {
    if (FileSystemFailed(folder.identity, failed) && !folder.names.empty()) {
      try {
        // Its own sync, through the folder reached again (every level checked): its names are in it wherever it is
        // held, and one that moved or was replaced meanwhile cannot be told to hold them. Then the names of the
        // folders this run made on the way to it, which the sync of the file system was to carry too.
        if (!mDestination.ReachFolder(folder.path, folder.identity)) {
          ZEL_THROW(ExCode::MoveFailed,
                    "The folder of restored files moved before their names were on the disk {path=" +
                        folder.path.ToString() + "}");
        }
        mDestination.SyncFolderOf(folder.names.front().destination);
        mDestination.SyncNamesOfMadeFolders(folder.path, synced);
      } catch (const Exception&) {
        const std::exception_ptr failure = std::current_exception();
        for (const GivenName& name : folder.names) {
          FailGivenName(name, failure);
        }
        for (const DeferredOld& old : folder.olds) {
          mDeferredOldNames.erase(old.old.ToString());
          ZEL_LOG_WARN("What was moved aside stays: the name that replaced it may not be on the disk {filename="
                       << old.old << "}");
        }
        continue;
      }
    }
    // The removals wait for the next sync: a folder of the file system is kept for it.
    if (DropDeferredOld(folder) && std::none_of(mUnsynced.begin(), mUnsynced.end(), [&](const KeptFolder& kept) {
          return kept.identity.known && kept.identity.device == folder.identity.device;
        })) {
      try {
        KeptFolder kept(mDestinationFs, folder.path, folder.identity, mDestination.KeepHeldFolder());
        mUnsynced.push_back(std::move(kept));
      } catch (const Exception& e) {
        ZEL_LOG_WARN(
            "What was moved aside and removed may come back after a crash: no folder could be kept for the "
            "next sync {folder="
            << folder.path << "}: " << e.GetDescription());
      }
    }
  }
  folders.clear();
}

bool VaultRestoreEngine::DropDeferredOld(UnsyncedFolder& folder) {
  if (folder.olds.empty()) {
    return false;
  }
  bool reached = false;
  try {
    reached = mDestination.ReachFolder(folder.path, folder.identity);
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("A folder could not be reached again {path=" << folder.path << "}: " << e.GetDescription());
  }
  bool dropped = false;
  for (const DeferredOld& deferred : folder.olds) {
    const Path& old = deferred.old;
    mDeferredOldNames.erase(old.ToString());
    if (!reached) {
      ZEL_LOG_WARN("What was moved aside stays: its folder moved {filename=" << old << "}");
      continue;
    }
    try {
      // Only the very entry this run moved aside: one put under the name since (the user's) stays.
      FileChangeStamp now;
      if (!mDestination.EntryStamp(old, now)) {
        continue;
      }
      if (now.Differs(deferred.stamp) || now.device != deferred.stamp.device) {
        ZEL_LOG_WARN("An entry this restore did not move aside is under the old name and stays {filename=" << old
                                                                                                           << "}");
        continue;
      }
      ZEL_LOG_DEBUG("deleting " << old);
      mDestination.Remove(old);
      dropped = true;
    } catch (const Exception& e) {
      ZEL_LOG_ERROR("What was moved aside for a restored file stays {filename=" << old << "}: " << e.GetDescription());
    }
  }
  folder.olds.clear();
  return dropped;
}

void VaultRestoreEngine::FailGivenName(const GivenName& name, const std::exception_ptr& failure) {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Exception&) {
      throw;
    } catch (const std::exception& e) {
      ZEL_THROW(ExCode::WriteFailed, e.what());
    }
  } catch (const Exception& e) {
    // Nothing tells whether the name reached the disk: what lies under it stays, and so does what it replaced.
    ZEL_LOG_ERROR("A restored item's name may not be on the disk; it no longer counts as restored {filename="
                  << name.fullPath << ", path=" << name.destination << "}: " << e.GetDescription());
    mReport.AddError(e, name.fullPath.ToString());
  }
  TakeBackCount(name.fullPath, name.size);
}

void VaultRestoreEngine::TakeBackCount(const Path& fullPath, std::uint64_t size) {
  NoteItemFailed(fullPath);
  if (mReport.mFilesRestored > 0) {
    --mReport.mFilesRestored;
    mReport.ItemUncounted(fullPath.ToString());
  }
  mReport.mBytesRestored -= std::min(mReport.mBytesRestored, size);
  mBytesCompleted -= std::min(mBytesCompleted, size);
  mBytesRemaining = SafeInt<std::uint64_t>(mBytesRemaining) + size;
}

void VaultRestoreEngine::ReachKeptFolder(const KeptFolder& folder, bool hold) {
  const bool inPlace = hold ? mDestination.ReachFolder(folder.path, folder.identity)
                            : mDestination.IsFolderInPlace(folder.path, folder.identity);
  if (!inPlace) {
    ZEL_THROW(ExCode::MoveFailed,
              "The folder of the item moved during the restore {path=" + folder.path.ToString() + "}");
  }
}

void VaultRestoreEngine::StartFolderRenames(std::vector<PendingFile>& batch, std::vector<KeptFolder>& folders,
                                            std::size_t index, FolderRenames& renames) {
  const KeptFolder& folder = folders[index];
  const auto mine = [&](const PendingFile& file) { return file.folder == index && !file.failed; };
  if (std::none_of(batch.begin(), batch.end(), mine)) {
    return;
  }
  // Every level checked again, and the folder the one the files were made in: else no name is given there. Checked
  // in one step where the file system walks so: the walk's own folder stays held.
  try {
    ReachKeptFolder(folder, false);
  } catch (const std::exception&) {
    renames.unreached = std::current_exception();
    return;
  }
  // Content that failed its check is kept under a name of its own, which removes what holds that name: a file of the
  // batch restored under it must not have been given it first. A folder with such content (rare) has its names given
  // on the walk, in file order, as it keeps that content (PlaceFolder).
  if (std::any_of(batch.begin(), batch.end(),
                  [&](const PendingFile& file) { return mine(file) && !file.writtenDigest.empty(); })) {
    return;
  }
  // The kept descriptor is the folder just reached (the same identity): a level swapped from now on redirects
  // nothing, the names are given in the folder that was checked, wherever it is then.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (mine(batch[i]) && batch[i].writtenDigest.empty()) {
      renames.files.push_back(i);
    }
  }
  if (renames.files.empty()) {
    return;
  }
  renames.outcomes = std::make_shared<std::vector<FolderRenames::Outcome>>(renames.files.size());
  // The job reads the names in the batch itself, no copy of them: PlaceSealedBatch neither changes nor frees the batch
  // before every job handed over here has ended (it waits for them, on a way out by an exception too).
  renames.job =
      std::make_shared<FileContentWriters::Job>([fs = mDestinationFs, descriptor = folder.descriptor,
                                                 files = renames.files, names = &batch, outcomes = renames.outcomes] {
        for (std::size_t i = 0; i < files.size(); ++i) {
          const PendingFile& file = (*names)[files[i]];
          FolderRenames::Outcome& outcome = (*outcomes)[i];
          try {
            outcome.renamed = RenamedUnlessTaken([&] { fs->RenameAt(descriptor, file.temporary, file.destination); });
            outcome.taken = !outcome.renamed;
          } catch (...) {
            outcome.failure = std::current_exception();
          }
        }
      });
  // Ahead of the next batch's files queued meanwhile: the walk waits for the renames, not for those.
  if (FileContentWriters* writers = ContentWriters()) {
    writers->SubmitAhead(renames.job);
  } else {
    FileContentWriters::Run(*renames.job);
  }
}

void VaultRestoreEngine::PlaceFolder(std::vector<PendingFile>& batch, std::vector<KeptFolder>& folders,
                                     std::size_t index, FolderRenames& renames) {
  KeptFolder& folder = folders[index];
  // Reached again, every level checked, before anything is renamed here on the walk (rare: a name taken, content
  // that failed its check).
  bool reached = false;
  const auto reach = [&] {
    if (!reached) {
      ReachKeptFolder(folder);
      reached = true;
    }
  };
  std::size_t next = 0;  // in renames.files
  bool anyPlaced = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    PendingFile& file = batch[i];
    if (file.folder != index || file.failed) {
      continue;
    }
    const FolderRenames::Outcome* outcome = nullptr;
    if (next < renames.files.size() && renames.files[next] == i) {
      outcome = &(*renames.outcomes)[next++];
    }
    CatchFileFailure(file, [&] {
      if (renames.unreached) {
        std::rethrow_exception(renames.unreached);
      }
      if (!file.writtenDigest.empty()) {
        // Content that failed its check stays, synced, under a name of its own and gets no recorded attributes; it is
        // an error of the report (106), and the file, counted when it joined its batch, no longer counts.
        reach();
        KeepFailedContent(file.destination, file.temporary, file.expectedDigest, file.writtenDigest);
        file.failed = true;
        TakeBackCount(file.fullPath, file.size);
        return;
      }
      bool taken = false;
      if (outcome == nullptr) {
        // Named here, in file order, in a folder that keeps content which failed its check (StartFolderRenames).
        reach();
        taken = !RenameIfFree(file.temporary, file.destination);
      } else {
        if (outcome->failure) {
          std::rethrow_exception(outcome->failure);
        }
        if (!outcome->renamed && !outcome->taken) {
          // The job never ran (it could not be queued).
          if (renames.job->failure) {
            std::rethrow_exception(renames.job->failure);
          }
          ZEL_THROW(ExCode::MoveFailed, "A restored file was not renamed {path=" + file.destination.ToString() + "}");
        }
        taken = outcome->taken;
      }
      if (taken) {
        // As PutInPlace: without overwrite whatever took the free place meanwhile is someone else's.
        if (!mOverwriteFiles) {
          ZEL_THROW(ExCode::MoveFailed, "An entry appeared in the item's place during the restore and is kept {path=" +
                                            file.destination.ToString() + "}");
        }
        reach();
        // What is moved aside goes only after the next sync, when the file can no longer fail for it: a folder,
        // which never goes so, stays where it is.
        if (mDestination.IsRealDirectory(file.destination)) {
          ZEL_THROW(ExCode::IsADirectory,
                    "A folder is in the place of a restored file and stays {path=" + file.destination.ToString() + "}");
        }
        MoveAside(file.destination, file.old, file.movedAside);
        // Its removal waits for the next sync: by then only this very entry may go.
        file.oldStamped = mDestination.EntryStamp(file.old, file.oldStamp);
        mDestination.Rename(file.temporary, file.destination);
      }
      file.temporary.Clear();
      file.placed = true;
      anyPlaced = true;
    });
  }
  if (!anyPlaced) {
    return;
  }
  // The names wait for the next sync, the folder kept open for it: they count as restored while that sync tells.
  std::vector<GivenName> names;
  std::vector<DeferredOld> olds;
  for (PendingFile& file : batch) {
    if (file.folder != index || !file.placed) {
      continue;
    }
    names.push_back({file.fullPath, file.destination, file.size, index});
    // What was moved aside goes once the new name is on the disk: a crash leaves one or the other under each name.
    if (file.movedAside && !file.old.IsEmpty()) {
      if (file.oldStamped) {
        mDeferredOldNames.insert(file.old.ToString());
        olds.push_back({file.old, file.oldStamp});
      } else {
        ZEL_LOG_WARN("What was moved aside stays: it could not be told apart from another entry {filename=" << file.old
                                                                                                            << "}");
      }
      file.old.Clear();
      file.movedAside = false;
    }
  }
  mUnsyncedNames.push_back({folder.path, folder.identity, std::move(names), std::move(olds)});
  // One folder of the file system stays open for that sync.
  if (std::none_of(mUnsynced.begin(), mUnsynced.end(), [&](const KeptFolder& kept) {
        return kept.identity.known && kept.identity.device == folder.identity.device;
      })) {
    mUnsynced.push_back(std::move(folder));
  }
}

void VaultRestoreEngine::CollectWrittenFiles(std::vector<PendingFile>& batch) {
  // A failure fails the file; a digest that differs is kept for its placement.
  const auto take = [&](PendingFile& file, const std::exception_ptr& failure, const std::string& digest,
                        bool attributesSet) {
    if (failure) {
      CatchFileFailure(file, [&] { std::rethrow_exception(failure); });
    } else if (digest == file.expectedDigest) {
      file.attributesSet = attributesSet;
    } else {
      file.writtenDigest = digest;
    }
  };
  for (PendingFile& file : batch) {
    if (file.behind) {
      const std::shared_ptr<EndedBehind> ended = std::move(file.behind);
      take(file, ended->failure, ended->digest, ended->attributesSet);
      continue;
    }
    if (!file.job) {
      continue;
    }
    const FileContentWriters::JobPtr job = std::move(file.job);
    take(file, job->failure, job->digest, job->attributesSet);
  }
}

void VaultRestoreEngine::WriteOverLeftover(int madeIn, const Path& temporary, FileContentWriters::Job& job) noexcept {
  try {
    // Only the restore's own scratch name was taken (what a killed run left): it goes as RemoveLeftover would,
    // through the folder the file is made in, and the file is made there again.
    mDestination.RemoveLeftoverAt(madeIn, temporary);
    job.nameTaken = false;
    FileContentWriters::Run(job);
    if (job.nameTaken) {
      job.nameTaken = false;
      ZEL_THROW(ExCode::OpenFailed, "The name of a file to make was taken again {path=" + temporary.ToString() + "}");
    }
  } catch (...) {
    job.failure = std::current_exception();
  }
}

void VaultRestoreEngine::CatchFileFailure(PendingFile& file, const std::function<void()>& step) {
  try {
    try {
      step();
    } catch (const Exception&) {
      throw;
    } catch (const std::exception& e) {
      // Anything else fails the one file too, as an error of the report.
      ZEL_THROW(ExCode::WriteFailed, e.what());
    }
  } catch (const Exception& e) {
    FailPendingFile(file, e);
  }
}

void VaultRestoreEngine::FailPendingFile(PendingFile& file, const Exception& e) {
  ZEL_LOG_ERROR("Exception: restoring file {filename=" << file.fullPath << "}: " << e.GetDescription());
  try {
    if (file.placed || file.movedAside || file.madeIn == AbstractFs::kNoFolder) {
      // In its folder, held since it was reached again.
      CleanUpFailedItem(file.destination, file.temporary, file.old, file.movedAside);
    } else if (!file.temporary.IsEmpty()) {
      // Through the folder it was made in, wherever that is now: never through a level that may have changed.
      FileStat status;
      if (mDestinationFs->StatAt(file.madeIn, file.temporary, status)) {
        mDestinationFs->DeleteAt(file.madeIn, file.temporary);
      }
    }
  } catch (const Exception& cleanup) {
    ZEL_LOG_ERROR("Could not undo a restored file {filename=" << file.destination << "}: " << cleanup.GetDescription());
  }
  file.placed = false;
  file.failed = true;
  mReport.AddError(e, file.fullPath.ToString());
  // The walk counted the file when it waited.
  TakeBackCount(file.fullPath, file.size);
}

}  // namespace zel
