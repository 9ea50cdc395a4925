#pragma once

// zel::NimbaraConnection: the agent's client of the object-storage service, over the HTTP client. Every operation
// builds its request (CreateRequest), sends it, writes one transaction line to the log (LogTransactionInformation)
// and turns the status into a result or a zel::Exception. It keeps no state beyond what it was built with: no
// cache, no login, no retry loop (the HTTP client retries and re-authenticates); every request carries the token of
// the moment.
//
// The volume URL names the service host and the account: "zel://" host "/" any segment "/" account ["/" ...]. A URL
// that does not match still constructs; its first request fails with 2000 "Invalid host name".
//
// Names on the wire: a container must be a plain name (StorageNames::IsValidName, else 3030 before anything is
// sent); the account and every segment of an object name are percent-encoded, in the path and in "X-Copy-From" and
// "X-Object-Manifest". Query values (prefix, marker) are encoded by the request.
//
// Errors (zel::Exception; the HTTP client's own pass through unchanged):
//   2000  transport failure that outlasted the client's retries, or an invalid host
//   2001  Read: object missing (404), or its MD5 differs from the one asked for (412)
//   2002  a 204 account answer without its counters; a 200 object answer without an entity tag or content type
//   2003  a request header that cannot be sent
//   2004  a status the operation does not expect (the message names it)
//   2005  Read: the store answered an object whose entity tag differs from the MD5 asked for
//   3003  ListObjects of a missing container
//   3030  a container name that is not a plain name
//   3040  a segmented upload failed with another standard exception
//   5002  Write: the store rejected the body (422), or a segmented body does not match the MD5 given; Read: a
//         segmented object's content does not match its MD5
//   5007  a listing or a counter the service sent is malformed
//   9001  a failed precondition (segment size, empty container, MD5 length, source stream), or a 204 answer to Stat
//
// Thread-safe: the members never change after construction.

#include "foundation/CleanString.h"
#include "objectstore/StorageConnection.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace zel {

class HttpClient;
class HttpRequest;
class HttpResponse;
class ObjectSink;

class NimbaraConnection : public StorageConnection {
 public:
  using TokenSource = boost::function<CleanString()>;

  // The most ever sent in one request, and the fewest segments of a segmented object.
  static constexpr std::uint64_t kMaxObjectSize = 5ull * 1024 * 1024 * 1024;
  static constexpr std::uint64_t kMinLargeObjectSegments = 10;
  static constexpr std::uint64_t kMaxSegmentSize = kMaxObjectSize / kMinLargeObjectSegments;  // 512 MiB
  // The page of an object listing (and the largest one asked for).
  static constexpr int kListingPageSize = 5000;

  // segmentSize: at most kMaxSegmentSize (9001 otherwise). The token source is called once per request, on the
  // calling thread. Requests go through the process-wide HTTP client. Makes no request.
  NimbaraConnection(const std::string& url, TokenSource tokenSource, std::uint64_t segmentSize);
  // The same through the given client, which must outlive the connection.
  NimbaraConnection(const std::string& url, TokenSource tokenSource, std::uint64_t segmentSize, HttpClient& client);
  ~NimbaraConnection() override;

  using StorageConnection::Read;
  using StorageConnection::Write;

  // Part of the data path: see NimbaraConnection.Transfer.cpp.
  void Write(const std::string& container, const std::string& object, StreamFunctor& source, std::uint64_t size,
             const std::string& contentType, const std::string& md5, const Metadata& metadata) override;
  std::uint64_t Read(const std::string& container, const std::string& object, StreamFunctor& sink, std::uint64_t offset,
                     std::uint64_t length, const std::string& md5) override;
  std::uint64_t Read(const std::string& container, const std::string& object, StreamFunctor& sink,
                     const std::string& md5, std::uint64_t knownSize) override;

  // One PUT with "If-None-Match: *": 201 created it, 412 found the name taken. Asserts a size below ten segment
  // sizes.
  bool WriteIfAbsent(const std::string& container, const std::string& object, StreamFunctor& source, std::uint64_t size,
                     const Metadata& metadata) override;

  bool Delete(const std::string& container, const std::string& object) override;
  // Counters from "X-Account-Container-Count" and "X-Account-Total-Bytes-Used", or "X-Account-Bytes-Used" where
  // the service names it so.
  void StatAccount(AccountStat& out) override;
  // The hash is "X-Object-Meta-Etag" (a segmented object's whole content) when present, else the entity tag without
  // its quotes.
  bool Stat(const std::string& container, const std::string& object, ObjectStat& out) override;
  bool Copy(const std::string& container, const std::string& source, const std::string& destination) override;
  // limit 0 or above kListingPageSize asks for kListingPageSize. A page that held entries may be followed by more
  // (a service may cut pages shorter than asked), so paging ends with the first empty page.
  bool ListObjects(const std::string& container, std::vector<ObjectStat>& out, const std::string& prefix,
                   const std::string& marker, int limit) override;
  bool StatContainer(const std::string& container, ContainerStat& out) override;
  bool CreateContainer(const std::string& container) override;
  bool DeleteContainer(const std::string& container) override;
  void ListContainers(std::vector<ContainerStat>& out) override;
  std::string GetAccountPath() override;

  // A request for the container (the account when container is empty) or an object in it, with the token and a
  // "Content-Type" (contentType, or "application/octet-stream"); https, kept connection, no TLS session cache.
  virtual boost::shared_ptr<HttpRequest> CreateRequest(const std::string& container, const std::string& object,
                                                       const std::string& contentType);

  // "/" container ["/" object], the object's segments encoded; asserts a container and requires a plain name.
  std::string CreateRelativePath(const std::string& container, const std::string& object);
  // One line per request: DEBUG, or WARN when the request failed or the entity tag sent and the one received
  // disagree. Never the token.
  void LogTransactionInformation(const HttpRequest& request, const HttpResponse& response);

  // One PUT of the whole body: 201 is success, 422 is 5002 (the body does not match the "ETag" sent).
  void WriteOne(const std::string& container, const std::string& object, StreamFunctor& source, std::uint64_t size,
                const std::string& contentType, const std::string& md5, const Metadata& metadata);
  // The manifest of a segmented object: empty body, "X-Object-Manifest" naming the segments' prefix and
  // "X-Object-Meta-Etag" the whole content's MD5; 201 or 202 is success.
  void UploadManifest(const std::string& container, const std::string& object, const std::string& md5,
                      const Metadata& metadata);

  const std::string& GetHost() const { return mHost; }
  const std::string& GetAccount() const { return mAccount; }
  std::uint64_t GetSegmentSize() const { return mSegmentSize; }

 private:
  // The reads: a range, or the whole object (length 0) of knownSize bytes when the caller knows them (0: not known).
  std::uint64_t ReadObject(const std::string& container, const std::string& object, StreamFunctor& sink,
                           std::uint64_t offset, std::uint64_t length, const std::string& md5, std::uint64_t knownSize);
  // One GET of the object (or a range of it) into sink; the caller judges the response.
  HttpResponse Get(const std::string& container, const std::string& object, ObjectSink& sink, std::uint64_t offset,
                   std::uint64_t length, const std::string& ifMatch, std::uint64_t knownSize);
  // A segmented object asked for with an MD5: the store compares "If-Match" with an entity tag made of the
  // segments' tags, so the MD5 is checked against the manifest's "X-Object-Meta-Etag" and the content instead.
  std::uint64_t ReadSegmented(const std::string& container, const std::string& object, StreamFunctor& sink,
                              std::uint64_t offset, std::uint64_t length, const std::string& md5,
                              const HttpResponse& refusal, std::uint64_t knownSize);
  // Deletes the segments numbered from first up to the first one that does not exist.
  void DeleteSegmentsFrom(const std::string& container, const std::string& object, std::uint64_t first);
  HttpResponse PutWithoutBody(HttpRequest& request);

  // Set at construction, never changed.
  std::string mAccount;
  std::string mHost;
  TokenSource mTokenSource;
  std::uint64_t mSegmentSize;
  HttpClient& mClient;
};

}  // namespace zel
