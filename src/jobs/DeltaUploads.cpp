/*
 * Decides whether a volume can use delta transfer and, if so, wires the uploader to the object
 * store and the configuration through callbacks.
 */
#include "jobs/DeltaUploads.h"

#include "archive/RsyncDeltaUploader.h"
#include "config/Configuration.h"
#include "http/HttpClient.h"
#include "objectstore/NimbaraFs.h"

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

namespace zel {

std::unique_ptr<DbDeltaUploader> MakeDeltaUploader(const AbstractFsPtr& storageFs,
                                                   const std::string& dataServicesDomain, const Path& workFolder,
                                                   const Configuration& configuration) {
  // The cast gives null for another kind of file system and for a null storageFs alike.
  const boost::shared_ptr<NimbaraFs> store = boost::dynamic_pointer_cast<NimbaraFs>(storageFs);
  if (store == nullptr || dataServicesDomain.empty()) {
    return nullptr;
  }
  const Configuration* const holder = &configuration;
  // The path callback shares ownership of the store, whereas the configuration is captured as a
  // bare pointer and must outlive the uploader.
  return std::make_unique<RsyncDeltaUploader>(
      dataServicesDomain, workFolder, [store](const Path& storagePath) { return store->GetObjectPath(storagePath); },
      HttpClient::GetInstance(),
      [holder] {
        return RsyncDeltaUploader::Credentials{holder->GetNimbaraToken(), holder->GetAccountId()};
      });
}

}  // namespace zel
