/*
 * Serves an in-memory object store over TLS on a local port, so that tests can drive the real
 * client and look at what it sent. A request is recorded, offered to the test's script and, if
 * that gives no reply, answered from the stored containers at account, container or object level.
 * Send then turns the reply into an HTTP response with a transaction id and, if asked, a slowed
 * body. Server threads and the test share this state behind one mutex. The answering functions
 * expect it held, while the script runs without it and so may call back into FakeStore.
 */
#include "objectstore/FakeStore.h"

#include "crypto/Digest.h"
#include "support/FakeServerStart.h"
#include "support/TestPki.h"

#include <httplib.h>
#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zel::test {
namespace {

// The flags tell how deep a path goes, and so which level answers it. object has no meaning unless
// hasObject is set.
struct Address {
  std::string account;
  std::string container;
  std::string object;
  bool hasContainer = false;
  bool hasObject = false;
};

// "/v1/account[/container[/object]]", decoded.
std::optional<Address> ParsePath(const std::string& path) {
  if (path.compare(0, 4, "/v1/") != 0) {
    return std::nullopt;
  }
  Address address;
  // Drops the four characters of "/v1/". For "/v1/AUTH_test/vault/dir/o" this leaves
  // "AUTH_test/vault/dir/o", which splits into the account, the container "vault" and the object
  // "dir/o".
  const std::string rest = path.substr(4);
  const auto slash = rest.find('/');
  address.account = rest.substr(0, slash);
  // A trailing slash adds no level: "/v1/AUTH_test/" is still the account.
  if (slash == std::string::npos || slash + 1 == rest.size()) {
    return address;
  }
  const std::string below = rest.substr(slash + 1);
  const auto second = below.find('/');
  address.container = below.substr(0, second);
  address.hasContainer = true;
  // Only the first slash after the container separates; later ones belong to the object name.
  // "vault/" with nothing after it addresses the container.
  if (second != std::string::npos && second + 1 < below.size()) {
    address.object = below.substr(second + 1);
    address.hasObject = true;
  }
  return address;
}

StoreReply Reply(int status, std::string body = std::string()) {
  StoreReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

}  // namespace

// The store's tags and listing hashes and the values tests expect all come from this function, so
// they compare as plain text.
std::string Md5Hex(const std::string& data) {
  Digest digest(4);
  digest.Update(data.data(), data.size());
  return digest.ToHex();
}

// Header names compare without regard to case, as HTTP requires. A missing header and one with an
// empty value look the same here; HasHeader tells them apart.
std::string StoreRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (boost::algorithm::iequals(key, name)) {
      return value;
    }
  }
  return std::string();
}

bool StoreRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&name](const auto& header) { return boost::algorithm::iequals(header.first, name); });
}

// Unlike header names, query keys are matched exactly. An absent key reads as an empty string, so
// callers that care ask HasQuery.
std::string StoreRequest::Query(const std::string& key) const {
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

bool StoreRequest::HasQuery(const std::string& key) const {
  return query.count(key) != 0;
}

// Holds the server and all state that its threads share with the test. The mutex is not recursive,
// so code that already holds it must not call Send or a public method that locks.
struct FakeStore::Impl {
  using Container = std::map<std::string, StoredObject>;

  httplib::SSLServer server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Guarded by mutex.
  std::map<std::string, Container> containers;
  std::vector<StoreRequest> requests;
  Script script;
  // Zero means no cap of the store's own; likewise a pace of zero sends bodies in one go.
  std::size_t pageCap = 0;
  std::size_t pace = 0;
  bool stopping = false;
  std::condition_variable stopped;  // with stopping
  std::uint64_t nextTransaction = 0;

  // Handlers are registered before the server starts, so no request can arrive without one.
  Impl() : server(TestPki::Get().serverCert.c_str(), TestPki::Get().serverKey.c_str()) {
    // The server's constructor does not throw for a bad certificate or key, so this is where such
    // a failure comes to light.
    if (!server.is_valid()) {
      throw std::runtime_error("fake store: cannot load the TLS identity");
    }
    // The store answers ranges itself: the library's own range handling would cut every body, error pages too.
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
      // Clears only the library's parsed ranges. The "Range" header itself stays in the request,
      // and AnswerObject reads it from there.
      const_cast<httplib::Request&>(request).ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Lets a long test keep one connection for up to 1000 requests before the server closes it.
    server.set_keep_alive_max_count(1000);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      Serve(request, response);
    };
    // The library sends HEAD requests to the GET handlers too, which is why HEAD has no
    // registration of its own.
    server.Get(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Post(".*", handler);
    // Port 0 asks the system for a free port, so several stores can run side by side. The port
    // actually taken is kept for Host and Port.
    port = test::BindAndServe(server, "127.0.0.1", 0, "fake store", thread);
  }

  // The order matters: paced bodies are told to give up first, then the server stops, then its
  // thread is joined. Otherwise a slow body could hold up the shutdown until its last byte.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      stopped.notify_all();
    }
    server.stop();
    thread.join();
  }

  // Copies the request into the store's own form, keeping the target as sent next to the decoded
  // path, so tests can check escaping while the answers work on plain names.
  void Serve(const httplib::Request& in, httplib::Response& out) {
    StoreRequest request;
    request.method = in.method;
    request.target = in.target;
    request.path = in.path;
    for (const auto& [name, value] : in.headers) {
      request.headers.emplace(name, value);
    }
    for (const auto& [key, value] : in.params) {
      request.query.emplace(key, value);
    }
    request.body = in.body;
    Script current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(request);
      // The script is copied under the lock and called outside it. A script that uses FakeStore
      // would otherwise block on the mutex its own request holds.
      current = script;
    }
    std::optional<StoreReply> reply;
    if (current) {
      reply = current(request);
    }
    // A script may decline by returning no reply, which lets a test replace some answers and leave
    // the rest to the store.
    if (!reply) {
      // Held for the whole answer, so each request sees and changes the containers in one step. It
      // is released before Send, which locks again.
      std::lock_guard<std::mutex> lock(mutex);
      reply = Answer(request);
    }
    Send(request, *reply, out);
  }

  void Send(const StoreRequest& request, const StoreReply& reply, httplib::Response& out) {
    out.status = reply.status;
    std::string contentType = "text/html; charset=UTF-8";
    bool hasTransaction = false;
    for (const auto& [name, value] : reply.headers) {
      // The content type is held back because the library takes it together with the body.
      if (boost::algorithm::iequals(name, "Content-Type")) {
        contentType = value;
      } else {
        out.set_header(name, value);
      }
      hasTransaction = hasTransaction || boost::algorithm::iequals(name, "X-Trans-Id");
    }
    // A transaction id given by a script is kept. Otherwise the counter is raised first, so the
    // ids run tx1, tx2 and so on.
    if (!hasTransaction) {
      std::lock_guard<std::mutex> lock(mutex);
      out.set_header("X-Trans-Id", "tx" + std::to_string(++nextTransaction));
    }
    std::size_t bytesPerTick = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      bytesPerTick = pace;
    }
    // Only successful GET answers are slowed, 206 included. Errors and other methods go out at
    // once.
    if (bytesPerTick != 0 && request.method == "GET" && reply.status / 100 == 2) {
      // The library calls the provider after this function has returned and the reply is gone, so
      // the provider shares ownership of the body.
      auto body = std::make_shared<const std::string>(reply.body);
      out.set_content_provider(
          body->size(), contentType,
          [this, body, bytesPerTick](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            {
              std::unique_lock<std::mutex> lock(mutex);
              // Waits 100 ms per tick unless the store is shutting down, in which case returning
              // false breaks off the transfer.
              if (stopped.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; })) {
                return false;
              }
            }
            // Sends at most one tick's worth. With a body of 10 bytes and a pace of 4, the ticks
            // send 4, 4 and 2 bytes from offsets 0, 4 and 8.
            return sink.write(body->data() + offset, std::min(bytesPerTick, body->size() - offset));
          });
    } else if (reply.status != 204 && reply.status != 304) {
      out.set_content(reply.body, contentType);
    } else if (request.method == "HEAD") {
      out.set_header("Content-Type", contentType);
    }
  }

  // ---- The store's own answers (mutex held) ----

  StoreReply Answer(const StoreRequest& request) {
    // Checked before the path, so a wrong token gets 401 even for names that do not exist.
    if (request.Header("X-Auth-Token") != kToken) {
      return Reply(401, "<html><h1>Unauthorized</h1></html>");
    }
    const std::optional<Address> address = ParsePath(request.path);
    if (!address || address->account != kAccount) {
      return Reply(404, "<html><h1>Not Found</h1></html>");
    }
    if (!address->hasContainer) {
      return AnswerAccount(request);
    }
    if (!address->hasObject) {
      return AnswerContainer(request, address->container);
    }
    return AnswerObject(request, address->container, address->object);
  }

  // Counters are summed anew from the stored data on each request, so they cannot drift from the
  // contents. A manifest object counts with its own body; its segments count where they are
  // stored.
  StoreReply AnswerAccount(const StoreRequest& request) {
    std::uint64_t bytes = 0;
    nlohmann::json listing = nlohmann::json::array();
    for (const auto& [name, container] : containers) {
      std::uint64_t used = 0;
      for (const auto& entry : container) {
        used += entry.second.data.size();
      }
      bytes += used;
      // The library reads a list of pairs that start with a string as a JSON object, so each entry
      // becomes one with name, count and bytes.
      listing.push_back({{"name", name}, {"count", container.size()}, {"bytes", used}});
    }
    StoreReply reply;
    reply.headers = {{"X-Account-Container-Count", std::to_string(containers.size())},
                     {"X-Account-Bytes-Used", std::to_string(bytes)}};
    if (request.method == "HEAD") {
      reply.status = 204;
    } else if (request.method == "GET") {
      reply.status = 200;
      reply.body = listing.dump();
      reply.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    } else {
      reply.status = 405;
    }
    return reply;
  }

  StoreReply AnswerContainer(const StoreRequest& request, const std::string& name) {
    const auto found = containers.find(name);
    // PUT comes before the check for a missing container, since it is the one method that may
    // create it. A repeated PUT gives 202 and leaves the objects alone.
    if (request.method == "PUT") {
      if (found != containers.end()) {
        return Reply(202);
      }
      // The subscript alone inserts an empty container under this name.
      containers[name];
      return Reply(201);
    }
    if (found == containers.end()) {
      return Reply(404, "<html><h1>Not Found</h1></html>");
    }
    Container& container = found->second;
    if (request.method == "DELETE") {
      // A container with objects is not deleted but answered with 409, so the client has to remove
      // the objects first.
      if (!container.empty()) {
        return Reply(409, "<html><h1>Conflict</h1></html>");
      }
      containers.erase(found);
      return Reply(204);
    }
    std::uint64_t used = 0;
    for (const auto& entry : container) {
      used += entry.second.data.size();
    }
    StoreReply reply;
    reply.headers = {{"X-Container-Object-Count", std::to_string(container.size())},
                     {"X-Container-Bytes-Used", std::to_string(used)}};
    if (request.method == "HEAD") {
      reply.status = 204;
      return reply;
    }
    std::size_t limit = request.HasQuery("limit") ? std::stoul(request.Query("limit")) : 10000;
    // Cuts a page below the limit the client asked for, which forces it to continue from a marker.
    if (pageCap != 0) {
      limit = std::min(limit, pageCap);
    }
    const std::string prefix = request.Query("prefix");
    const std::string marker = request.Query("marker");
    nlohmann::json listing = nlohmann::json::array();
    // upper_bound starts strictly after the marker, which need not exist itself. With a0 to a6
    // stored and marker "a5", the page starts at "a6".
    for (auto it = marker.empty() ? container.begin() : container.upper_bound(marker);
         it != container.end() && listing.size() < limit; ++it) {
      // Names outside the prefix are skipped without using up the limit, so a page comes out short
      // only when the names run out.
      if (it->first.compare(0, prefix.size(), prefix) != 0) {
        continue;
      }
      // Hash and size describe the object's own bytes. For a manifest object they differ from what
      // a GET delivers, because segments are joined only in Resolve.
      listing.push_back({{"name", it->first},
                         {"hash", Md5Hex(it->second.data)},
                         {"bytes", it->second.data.size()},
                         {"content_type", it->second.contentType},
                         {"last_modified", "2024-01-01T00:00:00.000000"}});
    }
    reply.status = 200;
    reply.body = listing.dump();
    reply.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return reply;
  }

  // The content and the entity tag a GET of the object delivers.
  std::pair<std::string, std::string> Resolve(const StoredObject& object) const {
    if (object.manifest.empty()) {
      return {object.data, Md5Hex(object.data)};
    }
    // A manifest reads "container/prefix": "vault/o/" joins the objects of "vault" whose names
    // begin with "o/". If that container does not exist, the content is empty and no error is
    // raised.
    const std::string& manifest = object.manifest;
    const auto slash = manifest.find('/');
    const std::string containerName = manifest.substr(0, slash);
    const std::string prefix = slash == std::string::npos ? std::string() : manifest.substr(slash + 1);
    std::string content;
    std::string tags;
    const auto container = containers.find(containerName);
    if (container != containers.end()) {
      // The map yields names in byte order, which is the order of joining. Numbered segments need
      // equal width, as "10" sorts before "2".
      for (const auto& [name, segment] : container->second) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
          content += segment.data;
          tags += Md5Hex(segment.data);
        }
      }
    }
    // The tag of joined content is the MD5 of the segments' hex tags written one after another, in
    // quotes. Tags of plain objects have no quotes.
    return {content, "\"" + Md5Hex(tags) + "\""};
  }

  StoreReply AnswerObject(const StoreRequest& request, const std::string& containerName, const std::string& name) {
    const auto containerIt = containers.find(containerName);
    if (containerIt == containers.end()) {
      return Reply(404, "<html><h1>Not Found</h1></html>");
    }
    Container& container = containerIt->second;
    // PUT comes before the lookup because the object may not exist yet.
    if (request.method == "PUT") {
      return Put(request, container, name);
    }
    const auto found = container.find(name);
    if (found == container.end()) {
      return Reply(404, "<html><h1>Not Found</h1></html>");
    }
    if (request.method == "DELETE") {
      container.erase(found);
      return Reply(204);
    }
    const StoredObject& object = found->second;
    // Resolved once, so the tag, the condition and the range below all refer to the same content.
    const auto [content, tag] = Resolve(object);
    StoreReply reply;
    reply.headers.emplace_back("Content-Type", object.contentType);
    reply.headers.emplace_back("Etag", tag);
    for (const auto& [key, value] : object.metadata) {
      reply.headers.emplace_back(key, value);
    }
    if (!object.manifest.empty()) {
      reply.headers.emplace_back("X-Object-Manifest", object.manifest);
    }
    const std::string ifMatch = request.Header("If-Match");
    // Compared as exact text, so a condition on a manifest object has to include the quotes. The
    // 412 answer still carries the object's headers.
    if (!ifMatch.empty() && ifMatch != tag) {
      reply.status = 412;
      return reply;
    }
    const std::string range = request.Header("Range");
    if (!range.empty()) {
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      // Both bounds must be given. An open range such as "bytes=5-" throws, so a client that
      // starts to send one is noticed.
      if (std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) != 2) {
        throw std::runtime_error("fake store: unexpected range " + range);
      }
      // An empty object always ends here, since no first byte can lie below a size of 0. That
      // keeps the size - 1 below from wrapping around.
      if (first >= content.size()) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        reply.body = "<html><h1>Requested Range Not Satisfiable</h1></html>";
        return reply;
      }
      // An end past the object is cut back. For 5 bytes and "bytes=3-9" the last byte becomes 4,
      // the body has 2 bytes and the header says "bytes 3-4/5".
      last = std::min<std::uint64_t>(last, content.size() - 1);
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                      std::to_string(content.size()));
      reply.body = content.substr(first, last - first + 1);
      return reply;
    }
    reply.status = 200;
    reply.body = content;
    return reply;
  }

  // Builds the object completely and checks it before storing, so a refused PUT leaves an existing
  // object untouched.
  StoreReply Put(const StoreRequest& request, Container& container, const std::string& name) {
    StoredObject object;
    if (request.HasHeader("X-Copy-From")) {
      const std::string from = request.Header("X-Copy-From");
      // The source is written "/container/object". The search starts at index 1 to pass the
      // leading slash and find the one after the container.
      const auto slash = from.find('/', 1);
      const auto source = containers.find(from.substr(1, slash - 1));
      if (source == containers.end() || slash == std::string::npos) {
        return Reply(404, "<html><h1>Not Found</h1></html>");
      }
      const auto original = source->second.find(from.substr(slash + 1));
      if (original == source->second.end()) {
        return Reply(404, "<html><h1>Not Found</h1></html>");
      }
      // A copy takes over the content type and metadata of its source; headers of the copy request
      // are not looked at for them.
      object = original->second;
      // Copying a manifest object stores the joined content as one plain object, so the copy no
      // longer depends on the segments.
      object.data = Resolve(original->second).first;
      object.manifest.clear();
    } else {
      object.data = request.body;
      object.contentType =
          request.HasHeader("Content-Type") ? request.Header("Content-Type") : std::string("application/octet-stream");
      for (const auto& [key, value] : request.headers) {
        if (boost::algorithm::istarts_with(key, "X-Object-Meta-")) {
          // The key keeps its full header name, because AnswerObject later sends it back as it
          // stands.
          object.metadata[key] = value;
        }
      }
      object.manifest = request.Header("X-Object-Manifest");
      const std::string expected = request.Header("ETag");
      // A body that does not match the "ETag" sent along is refused with 422, which the client
      // reports as a failed integrity check.
      if (!expected.empty() && expected != Md5Hex(object.data)) {
        return Reply(422, "<html><h1>Unprocessable Entity</h1></html>");
      }
    }
    // "*" means create only: the PUT fails with 412 if the name is taken. It applies to copies as
    // well as uploads.
    if (request.Header("If-None-Match") == "*" && container.count(name) != 0) {
      return Reply(412);
    }
    // Taken before the object is moved into the container, because its data can no longer be
    // relied on afterwards.
    const std::string tag = Md5Hex(object.data);
    container[name] = std::move(object);
    StoreReply reply = Reply(201);
    reply.headers.emplace_back("Etag", tag);
    return reply;
  }
};

FakeStore::FakeStore() : mImpl(std::make_unique<Impl>()) {}

// Defined here, where Impl is complete; the unique_ptr could not destroy it from a place that sees
// only the declaration.
FakeStore::~FakeStore() = default;

std::string FakeStore::Host() const {
  return "localhost:" + std::to_string(mImpl->port);
}

std::uint16_t FakeStore::Port() const {
  return static_cast<std::uint16_t>(mImpl->port);
}

std::string FakeStore::VolumeUrl(const std::string& container) const {
  return "zel://" + Host() + "/v1/" + kAccount + "/" + container;
}

void FakeStore::SetPageCap(std::size_t cap) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  mImpl->pageCap = cap;
}

// Takes effect with the next request; one already in progress keeps the copy it took. An empty
// script brings back the store's own answers.
void FakeStore::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  mImpl->script = std::move(script);
}

// The number of bytes sent per tick of 100 ms. A body already on its way keeps the pace it started
// with.
void FakeStore::SetBodyPace(std::size_t bytesPerTick) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  mImpl->pace = bytesPerTick;
}

// Returns a copy, so the caller can go through it while new requests arrive. A request is recorded
// before it is answered, so it is in the list once its reply has come back.
std::vector<StoreRequest> FakeStore::Requests() const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->requests;
}

void FakeStore::ClearRequests() {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  mImpl->requests.clear();
}

// Leaves an existing container and its objects as they are.
void FakeStore::PutContainer(const std::string& container) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  mImpl->containers[container];
}

// Writes past the HTTP side: no request is recorded and a missing container is created. Metadata
// keys have to be full header names, since they are sent back unchanged.
void FakeStore::PutObject(const std::string& container, const std::string& name, const std::string& data,
                          const std::string& contentType, const std::map<std::string, std::string>& metadata) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  StoredObject& object = mImpl->containers[container][name];
  object.data = data;
  object.contentType = contentType;
  object.metadata = metadata;
  object.manifest.clear();
}

// Returns the object as stored, with the manifest unresolved. Content is the counterpart that
// joins the segments.
std::optional<StoredObject> FakeStore::GetObject(const std::string& container, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  const auto found = mImpl->containers.find(container);
  if (found == mImpl->containers.end()) {
    return std::nullopt;
  }
  const auto object = found->second.find(name);
  if (object == found->second.end()) {
    return std::nullopt;
  }
  return object->second;
}

// Names come in byte order. A missing container gives the same empty list as one without objects.
std::vector<std::string> FakeStore::ObjectNames(const std::string& container) const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  std::vector<std::string> names;
  const auto found = mImpl->containers.find(container);
  if (found != mImpl->containers.end()) {
    for (const auto& entry : found->second) {
      names.push_back(entry.first);
    }
  }
  return names;
}

std::optional<std::string> FakeStore::Content(const std::string& container, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  const auto found = mImpl->containers.find(container);
  if (found == mImpl->containers.end()) {
    return std::nullopt;
  }
  const auto object = found->second.find(name);
  if (object == found->second.end()) {
    return std::nullopt;
  }
  // Gives what a GET would deliver, with segments joined. Resolve reads the containers, so the
  // lock must still be held here.
  return mImpl->Resolve(object->second).first;
}

}  // namespace zel::test
