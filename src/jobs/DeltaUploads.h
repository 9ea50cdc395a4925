#pragma once

// The delta transfer of the vault-database archives a job uploads: when the volume's storage is the object store
// and the volume names a data-services host, the difference from the newest stored archive goes through that
// service (zel::RsyncDeltaUploader, with the object-store token and account id of the configuration holder at each
// request); otherwise there is none and every archive goes whole. The vault-database manager itself decides per
// upload whether the delta applies (an unencrypted volume, an archive in storage) and falls back to the whole
// archive on any failure of it.
//
// Any thread; the uploader made belongs to the caller.

#include "foundation/Path.h"
#include "fs/AbstractFs.h"

#include <memory>
#include <string>

namespace zel {

class Configuration;
class DbDeltaUploader;

// The delta uploader of a job's vault-database manager, working in workFolder (the vault cache directory); null
// when storageFs is not the object store or dataServicesDomain is empty.
std::unique_ptr<DbDeltaUploader> MakeDeltaUploader(const AbstractFsPtr& storageFs,
                                                   const std::string& dataServicesDomain, const Path& workFolder,
                                                   const Configuration& configuration);

}  // namespace zel
