#pragma once

// Test support: an in-process object store that speaks the service's protocol over HTTPS on 127.0.0.1, port 0,
// with a certificate of the test authority (support/TestPki.h): accounts, containers, objects with metadata,
// JSON listings with prefix, marker and limit (and a page size of its own, below what clients ask for), server-side
// copies, segmented objects under manifests (whose entity tag, like Swift's, is the quoted MD5 of the segments'
// tags), ranged reads answered 206 / 416, conditional reads (412), MD5-checked uploads (422) and uploads only where
// no object exists ("If-None-Match: *", 412).
//
// What no real store can be made to do comes from a script: each request is first offered to the script, whose
// reply (any status, headers and body) is sent instead of the store's own. Every request is recorded.
//
// Threads: requests are served on the server's own threads; every member may be called from any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel::test {

struct StoreRequest {
  std::string method;
  std::string target;                               // as sent: path and query, percent-encoding intact
  std::string path;                                 // decoded
  std::multimap<std::string, std::string> headers;  // values percent-decoded (as the server library gives them)
  std::string body;

  // The first value of the header (any letter case); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  std::string Query(const std::string& key) const;
  bool HasQuery(const std::string& key) const;

  std::map<std::string, std::string> query;  // decoded
};

struct StoreReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct StoredObject {
  std::string data;
  std::string contentType;
  std::map<std::string, std::string> metadata;  // header names as sent, "X-Object-Meta-" included
  std::string manifest;                         // "X-Object-Manifest": a segmented object's prefix
};

class FakeStore {
 public:
  static constexpr const char* kToken = "fake-token";
  static constexpr const char* kAccount = "AUTH_test";

  using Script = std::function<std::optional<StoreReply>(const StoreRequest&)>;

  FakeStore();
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  // "localhost:PORT"
  std::string Host() const;
  std::uint16_t Port() const;
  // "zel://localhost:PORT/v1/AUTH_test/" + container
  std::string VolumeUrl(const std::string& container) const;

  // The most entries a listing page holds, whatever the client asks for (default: what it asks for).
  void SetPageCap(std::size_t cap);
  // Consulted for every request before the store answers; nullopt lets the store answer.
  void SetScript(Script script);
  // The body of every successful GET from now on goes out bytesPerTick at a time, one tick each 100 ms: a slow link,
  // but far faster than a stall (0, the default: at once). The store's stop ends a body under way.
  void SetBodyPace(std::size_t bytesPerTick);

  std::vector<StoreRequest> Requests() const;
  void ClearRequests();

  void PutContainer(const std::string& container);
  void PutObject(const std::string& container, const std::string& name, const std::string& data,
                 const std::string& contentType = "application/octet-stream",
                 const std::map<std::string, std::string>& metadata = {});
  std::optional<StoredObject> GetObject(const std::string& container, const std::string& name) const;
  std::vector<std::string> ObjectNames(const std::string& container) const;
  // The content a GET delivers (segments joined for a manifest).
  std::optional<std::string> Content(const std::string& container, const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

// Lower-case hexadecimal MD5.
std::string Md5Hex(const std::string& data);

}  // namespace zel::test
