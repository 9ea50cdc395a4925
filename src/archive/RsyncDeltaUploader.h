#pragma once

// zel::RsyncDeltaUploader: the delta transfer of vault-database archives (zel::DbDeltaUploader) through the rsync
// endpoints of the volume's data service. It fetches the librsync signature of the newest stored archive, computes
// the librsync delta that turns that archive into the new one, and posts the delta; the service builds the new
// archive beside the old one in the object store.
//
// Requests, to "https://" + data-services host (always TLS; the HTTP client verifies the peer), through the
// HTTP client with its retry handlers:
//   GET  /v1.0/signature<source object path>   headers "X-Auth-Token" (object-storage token), "X-Project-Id"
//        (account id). The body is the signature of the source object; the header "x-source-etag" (exact name)
//        names the object's ETag. A non-2xx answer, or one without that header, is 2001 "Failed to fetch the
//        signature file".
//   POST /v1.0/patch<source object path>       headers "X-Source-Etag" (from the signature), "X-Target-Etag"
//        (lower-case hexadecimal MD5 of the new archive), "X-Target-Length" (its size, decimal), "Destination"
//        (the destination object path), "X-Auth-Token", "X-Project-Id", "Content-Type" "application/octet-stream";
//        the body is the delta. Only a 2xx answer means the destination was built: 2001 "Failed to upload the
//        delta file" otherwise.
// Object paths ("/v1/<account>/<container>/<object>") come from the resolver the storage gives (the object
// store's GetObjectPath).
//
// Files, in the work folder (the vault cache directory), never anywhere else:
//   "%%%%-%%%%-%%%%-%%%%" (random lower-case hex digits): the signature while it is fetched and loaded; created
//        exclusively (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600: a file or link already at the name is neither
//        followed nor reused) and removed when Signature ends, whatever the outcome;
//   <archive> + ".delta": the last delta, replaced by the next one and left in place.
// Nothing is held in memory whole: the signature streams to its file and is loaded through a 32 KiB buffer, the
// delta is computed from 16 KiB reads of the archive into 16 KiB writes, the MD5 in the same pass.
//
// Errors (zel::Exception): 2000 "Invalid host name" (the data-services host), 2001 (above), 3015 (empty) a file
// that cannot be created or opened, 3017 a signature that does not load (librsync's text) or a failed read of the
// archive, 3018 a failed delta job or write (librsync's text); HTTP client failures pass. The manager falls back
// to sending the whole archive on any of them. A thread interruption passes through.
//
// Secrets: the token and the account id go out only as headers, which the HTTP client never logs.
// Threads: one call at a time per object, on the thread of the job that closes the database.

#include "archive/DbDeltaUploader.h"
#include "foundation/CleanString.h"
#include "foundation/Path.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// librsync's loaded signature (librsync.h: rs_signature_t), kept out of this header.
struct rs_signature;

namespace zel {

class HttpClient;

class RsyncDeltaUploader : public DbDeltaUploader {
 public:
  // The object path of a storage path (in the storage file system's style).
  using ObjectPathResolver = std::function<std::string(const Path& storagePath)>;
  // The object-storage token and the account (project) id sent with each request.
  struct Credentials {
    CleanString token;
    CleanString projectId;
  };
  using CredentialSource = std::function<Credentials()>;

  // Frees a loaded signature (rs_free_sumset).
  struct RsyncDeleter {
    void operator()(rs_signature* signature) const;
  };
  using SignaturePtr = std::unique_ptr<rs_signature, RsyncDeleter>;

  // Process-wide HTTP client, credentials from the process-wide configuration (GetNimbaraToken, GetAccountId).
  RsyncDeltaUploader(const std::string& dataServicesDomain, const Path& workFolder, ObjectPathResolver objectPath);
  RsyncDeltaUploader(const std::string& dataServicesDomain, const Path& workFolder, ObjectPathResolver objectPath,
                     HttpClient& client, CredentialSource credentials);
  ~RsyncDeltaUploader() override;

  // Signature of source, delta against archive, patch to destination; info.seconds is the patch request's time.
  void Upload(const Path& archive, const Path& source, const Path& destination, DbUploadInfo& info) override;

  // Fetches and loads the signature of the source object, its hash table built; sourceEtag gets the object's
  // ETag. archiveLength: the size of the archive the delta is for, which the download's time limit grows with (the
  // signature's own size, a few percent of the source's, is not known before it comes).
  SignaturePtr Signature(const std::string& sourceObjectPath, CleanString& sourceEtag, std::uint64_t archiveLength);
  // Writes the delta from the signed object to the archive at archive + ".delta" and returns that path;
  // targetEtag gets the archive's MD5 in lower-case hexadecimal.
  Path Delta(const SignaturePtr& signature, const Path& archive, CleanString& targetEtag);
  // Posts the delta; returns when the service answered 2xx. The request's time limit grows with targetLength: the
  // service answers once it has built the archive.
  void Patch(const std::string& sourceObjectPath, const CleanString& sourceEtag, const Path& delta,
             const std::string& destinationObjectPath, const CleanString& targetEtag, std::uint64_t targetLength);

 private:
  // Set at construction.
  std::string mDataServicesDomain;
  Path mWorkFolder;
  ObjectPathResolver mObjectPath;
  HttpClient& mClient;
  CredentialSource mCredentials;
};

}  // namespace zel
