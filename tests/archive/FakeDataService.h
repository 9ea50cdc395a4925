#pragma once

// Test peer of the vault-database delta upload: the data service's rsync endpoints, in process, over HTTPS with the
// test CA (the HTTP tests' loopback server on 127.0.0.1, port 0, which records every request as it arrived).
//
//   GET  /v1.0/signature/v1/<account>/<container>/<object>
//        200, the librsync signature of the object, header "x-source-etag" (the object's MD5, as Swift gives it).
//   POST /v1.0/patch/v1/<account>/<container>/<object>
//        checks "X-Source-Etag" against the object as it is now (412), applies the delta with librsync (400 when
//        it does not apply), checks "X-Target-Length" and the MD5 "X-Target-Etag" of the result (422), and writes
//        "Destination" (an object path of the same account and container) in one step, with the source object's
//        metadata; 201.
// Every request needs "X-Auth-Token" and "X-Project-Id" as configured (401); object paths outside the account and
// container, or with empty, "." or ".." segments, are refused (403, 400); a missing object is 404.
//
// The objects live behind ObjectStoreView, the one small interface the service needs of a store. LocalStorageView
// is the agent's local storage folder (the one the volume manager's debug storage path names): the data file, and
// the ".meta.json" side file for the "Encrypted" mark. The object store can be put under the same interface.
//
// Faults, one at a time, switched by the test: each makes the service fail the way a real one can, so that the
// agent's way back to a whole upload is exercised.

#include "http/LoopbackServer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zel::test {

// What the data service needs of the object store.
class ObjectStoreView {
 public:
  struct Object {
    std::string bytes;
    std::map<std::string, std::string> metadata;  // "Encrypted" = "Y" for an object stored encrypted
  };

  virtual ~ObjectStoreView() = default;
  // The object of that name (relative to the container, "/" separators); nothing when there is none.
  virtual std::optional<Object> Get(const std::string& name) = 0;
  // Creates or replaces the object in one step: a reader sees the old object or the new one, never a part.
  virtual void Put(const std::string& name, const Object& object) = 0;
};

// The local storage folder as a store: <root>/<name>, and <root>/<name>.meta.json {"Encrypted":true} for the mark.
class LocalStorageView : public ObjectStoreView {
 public:
  explicit LocalStorageView(std::filesystem::path root) : mRoot(std::move(root)) {}

  std::optional<Object> Get(const std::string& name) override;
  void Put(const std::string& name, const Object& object) override;

 private:
  std::filesystem::path mRoot;
};

enum class DataServiceFault {
  None,
  SignatureWithoutEtag,      // 200 and the signature, but no "x-source-etag"
  SignatureErrorPage,        // 500 with an error page (and an "x-source-etag" all the same)
  NotASignature,             // 200, "x-source-etag", and a body that is no librsync signature
  CredentialsRefused,        // 401 to everything
  SourceChangedBeforePatch,  // another writer replaces the source between the signature and the patch: 412
  PatchAgainstWrongBasis,    // the delta is applied to a damaged copy of the source: the MD5 check fails, 422
  PatchUnavailable,          // 503 to the patch
  PatchClaimsSuccessOnly,    // 201 to the patch, nothing written
  PatchBuildsShortObject,    // writes the destination one byte short and answers 201
  PatchConnectionDropped,    // resets the connection instead of answering the patch
  // Slow but working, as over a slow link or with a large archive: not failures.
  SignatureDrips,    // the signature's body comes in 25 pieces, one every 100 ms
  PatchAnswersLate,  // the patch is answered 4 s after its body arrived (the service rebuilds the archive)
};

class FakeDataService {
 public:
  static constexpr const char* kAccount = "AUTH_project-7";
  static constexpr const char* kContainer = "stowtest";
  static constexpr const char* kToken = "object-storage-token";
  static constexpr const char* kProjectId = "project-7";

  explicit FakeDataService(std::shared_ptr<ObjectStoreView> store);
  ~FakeDataService();

  // "localhost:<port>": the name the test certificate carries.
  std::string Host() const { return mServer.Host(); }
  // "/v1/<account>/<container>/" + name.
  static std::string ObjectPath(const std::string& name);

  void SetFault(DataServiceFault fault);
  // Called while a signature request is being answered (the agent is waiting for the body).
  void OnSignatureRequest(std::function<void()> hook);

  std::vector<RecordedRequest> Requests() const { return mServer.Requests(); }

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string headers;  // extra header lines
    bool drop = false;    // reset the connection instead
    bool slow = false;    // the slow fault of the request: dripped, or late
  };

  void Handle(Connection& connection, RecordedRequest& request);
  Answer Signature(const RecordedRequest& request, DataServiceFault fault);
  Answer Patch(const RecordedRequest& request, DataServiceFault fault);
  // The object name of an object path of this account and container; nothing (and the status) otherwise.
  static std::optional<std::string> ObjectName(const std::string& objectPath, int& status);

  std::shared_ptr<ObjectStoreView> mStore;
  mutable std::mutex mMutex;
  // Guarded by mMutex.
  DataServiceFault mFault = DataServiceFault::None;
  std::function<void()> mSignatureHook;
  // Last: stopped first, so that no handler runs while the rest goes.
  LoopbackServer mServer{true};
  // Opened when the server stops: ends a slow answer.
  const std::shared_ptr<Gate> mStopped = mServer.MakeGate();
};

// librsync over memory, as the service uses it: the signature of some bytes, and a delta applied to a basis
// (nothing when it does not apply).
std::string RsyncSignature(const std::string& bytes);
std::optional<std::string> RsyncPatch(const std::string& basis, const std::string& delta);
// Lower-case hexadecimal MD5.
std::string Md5Hex(const std::string& bytes);

}  // namespace zel::test
