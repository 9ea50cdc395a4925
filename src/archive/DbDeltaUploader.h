#pragma once

// zel::DbDeltaUploader: sends a new vault-database archive as the difference from the newest archive already in
// storage, for a data service to rebuild the new archive beside the old one. zel::VaultDbManager uses one when it
// has been given one, the volume names a data-services host, is not encrypted, and storage holds an archive to
// start from; in every other case it writes the whole archive through the storage file system.
//
// Contract of Upload: on return the service reports the archive built at destination (the manager checks that it
// exists with the archive's size), and info.seconds holds the duration of the transfer in whole seconds (info.bytes
// is the manager's). Errors: zel::Exception, or another standard exception; whatever the failure, the manager then
// sends the whole archive instead. A thread interruption passes through and ends the upload.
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
