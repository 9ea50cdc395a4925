#pragma once

// zel::DbDeltaUploader: sends a new vault-database archive as the difference from the newest archive already in
// storage, for a data service to rebuild the new archive beside the old one. zel::VaultDbManager uses one when it
// has been given one, the volume names a data-services host and storage holds an archive to start from; in every
// other case it writes the whole archive through the storage file system.
//
// Contract of Upload: on return the archive exists at destination (the manager checks that with Stat), and
// info.seconds holds the duration of the transfer in whole seconds (info.bytes is the manager's). Errors:
// zel::Exception; codes 2000 (the data-service host is not valid) and 2001 (the service did not supply the
// signature or refused the difference) mean the service could not be used, and the manager then sends the whole
// archive instead; every other failure ends the upload. A thread interruption passes through.
//
// Threads: called on the thread of the job that closes the database; one call at a time per object.

#include <boost/noncopyable.hpp>

namespace zel {

class Path;
struct DbUploadInfo;

class DbDeltaUploader : private boost::noncopyable {
 public:
  virtual ~DbDeltaUploader() = default;

  // archive: the local archive file. source, destination: storage paths (in the storage file system's style) of
  // the newest stored archive and of the archive to build.
  virtual void Upload(const Path& archive, const Path& source, const Path& destination, DbUploadInfo& info) = 0;
};

}  // namespace zel
