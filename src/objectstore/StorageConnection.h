#pragma once

// zel::StorageConnection: the interface of a connection to the object-storage service: one account, whose
// containers hold objects (large ones as numbered segments under a manifest). zel::NimbaraConnection implements
// it over the HTTP client; the object-store file system (zel::NimbaraFs) and the volume manager are its callers.
//
// Contract of every operation: one request per call unless stated (a listing page, a segmented upload, a
// stale-segment clean-up and a read of a segmented object with an MD5 take more), no retry of its own (the HTTP
// client retries), no state kept between calls. A missing object is an answer, not an error: false from Stat,
// Copy, Delete and StatContainer; listings of a missing container and reads of a missing object throw. Every
// failure is a zel::Exception (codes below and on each implementation); a thread interruption passes unchanged.
//
// Ownership and threads: held through shared pointers by the volume manager, the file system and its streams;
// immutable after construction, so any number of threads may call any operation at once.

#include "objectstore/StorageStats.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zel {

class StreamFunctor;

class StorageConnection {
 public:
  using Metadata = std::unordered_map<std::string, std::string>;

  virtual ~StorageConnection();

  // Uploads size bytes pulled from source as the object: one request below ten segment sizes, otherwise numbered
  // segments and a manifest. contentType empty: "application/octet-stream". md5 (32 hexadecimal characters, or
  // empty) is checked by the store (single piece) or against the computed digest (segments): a mismatch fails the
  // upload with 5002. Each metadata pair goes up as "X-Object-Meta-" + key.
  virtual void Write(const std::string& container, const std::string& object, StreamFunctor& source, std::uint64_t size,
                     const std::string& contentType, const std::string& md5, const Metadata& metadata) = 0;
  // An empty object of that content type (the file system's directory markers).
  virtual void Write(const std::string& container, const std::string& object, const std::string& contentType);
  // Downloads the object into sink: length bytes from offset when length is not 0, else the whole object (offset
  // unused). With an md5, only if the object's content has that MD5. Returns the bytes handed to the sink, which
  // for a range may be fewer than length (0 when the range starts at or past the end). On failure what the sink
  // has received is to be discarded.
  virtual std::uint64_t Read(const std::string& container, const std::string& object, StreamFunctor& sink,
                             std::uint64_t offset, std::uint64_t length, const std::string& md5) = 0;
  // Uploads the object (in one piece: size below ten segment sizes) only when no object of that name exists, the
  // store checking both in one step, so that it never replaces one, whatever another writer does meanwhile: true
  // when this call created it, false when the name was taken. Unsupported (9012) in the base.
  virtual bool WriteIfAbsent(const std::string& container, const std::string& object, StreamFunctor& source,
                             std::uint64_t size, const Metadata& metadata);
  // The whole object, of a size the caller does not know.
  std::uint64_t Read(const std::string& container, const std::string& object, StreamFunctor& sink,
                     const std::string& md5);
  // The whole object, of the size the caller knows (from Stat; 0: not known). The size only sets the download's time
  // limit, which grows with it (HttpRequest::SetTransferSize): a download of no known size has the limit of a small
  // request. The base ignores it.
  virtual std::uint64_t Read(const std::string& container, const std::string& object, StreamFunctor& sink,
                             const std::string& md5, std::uint64_t knownSize);
  // False when the object did not exist.
  virtual bool Delete(const std::string& container, const std::string& object) = 0;
  // Copy, then, only when the copy succeeded, Delete of the original: true when both returned true.
  virtual bool Move(const std::string& container, const std::string& object, const std::string& newName);
  virtual void StatAccount(AccountStat& out) = 0;
  // False when the object does not exist; otherwise fills every field of out.
  virtual bool Stat(const std::string& container, const std::string& object, ObjectStat& out) = 0;
  // A copy inside the container made by the store; false when the source does not exist.
  virtual bool Copy(const std::string& container, const std::string& source, const std::string& destination) = 0;
  // Appends one page of the objects whose names begin with prefix, in name order, after marker (or, with an
  // empty marker, after the last entry out already holds). limit 0: the default page. True when more pages may
  // follow: callers call again with the same vector until it returns false.
  virtual bool ListObjects(const std::string& container, std::vector<ObjectStat>& out, const std::string& prefix,
                           const std::string& marker, int limit) = 0;
  // False when the container does not exist.
  virtual bool StatContainer(const std::string& container, ContainerStat& out) = 0;
  virtual bool ContainerExists(const std::string& container);
  // True when the container was created, false when it already existed.
  virtual bool CreateContainer(const std::string& container) = 0;
  // False when it does not exist or still holds objects.
  virtual bool DeleteContainer(const std::string& container) = 0;
  // Lists every object, deletes each (results ignored), then deletes the container and returns that result.
  virtual bool PurgeContainer(const std::string& container);
  // Appends every container of the account.
  virtual void ListContainers(std::vector<ContainerStat>& out) = 0;
  // The path of the account on the service ("/v1/" and the account).
  virtual std::string GetAccountPath() = 0;

  // File contents: no content type; without and with an MD5.
  void Write(const std::string& container, const std::string& object, StreamFunctor& source, std::uint64_t size,
             const Metadata& metadata);
  void Write(const std::string& container, const std::string& object, StreamFunctor& source, std::uint64_t size,
             const std::string& md5, const Metadata& metadata);

 protected:
  StorageConnection() = default;
  StorageConnection(const StorageConnection&) = delete;
  StorageConnection& operator=(const StorageConnection&) = delete;
};

}  // namespace zel
