/*
 * Runs an HTTP or TLS event service on loopback that tests fill with events and then inspect. A
 * routed request is recorded, shown to the observer and answered by the next canned answer if one
 * is queued; otherwise it must pass the token and version checks before it polls or posts. The
 * test's thread and the server's threads meet in one State, whose mutex is held for the whole
 * handling of a request. Posted bodies are kept apart from the events added by the test, so a poll
 * does not return them, though both draw ids from one counter. The destructor stops the server and
 * joins its thread before the State goes away.
 */
#include "services/endpoint/FakeEventEndpoint.h"

#include "http/LoopbackServer.h"
#include "support/FakeServerStart.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace zel::test {

namespace {

// Compares without regard to case, as HTTP header names require. The size check comes first
// because std::equal reads as many characters from b as a has. The casts are needed since
// std::tolower is undefined for negative char values.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The channel and its ancestors at "/" boundaries: "a/b/c" gives "a/b/c", "a/b", "a".
std::vector<std::string> ChannelAndParents(const std::string& channel) {
  std::vector<std::string> channels{channel};
  // Stopping at position 0 avoids an empty parent for a leading slash and keeps slash - 1 from
  // wrapping around. For "a/b/c" the slashes at 3 and 1 give "a/b" and "a".
  for (std::size_t slash = channel.rfind('/'); slash != std::string::npos && slash > 0;
       slash = channel.rfind('/', slash - 1)) {
    channels.push_back(channel.substr(0, slash));
  }
  return channels;
}

// At most 19 digits: the largest such number, 9999999999999999999, still fits in 64 unsigned bits,
// so the std::stoull in Poll() cannot overflow. Signs, spaces and empty text are refused.
bool IsDecimal(const std::string& text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Returns the first match. A missing header and an empty one both give an empty string;
// HasHeader() tells them apart.
std::string EndpointRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) {
      return value;
    }
  }
  return std::string();
}

bool EndpointRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&name](const auto& header) { return SameName(header.first, name); });
}

struct FakeEventEndpoint::State {
  struct Event {
    std::uint64_t id;
    std::string text;  // as served, joined raw into the answer
  };
  struct Canned {
    int status;
    std::string body;
    std::string contentType;
  };

  // The members above the mutex are set up during construction, before the endpoint is handed to
  // the test, and are not guarded.
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  // Guarded by mutex.
  std::map<std::string, std::vector<Event>> channels;
  std::map<std::string, std::vector<std::string>> posted;
  // Starts at 1, so polling with last-known-id 0 also returns the first numbered event. Ids
  // supplied by the caller do not advance it.
  std::uint64_t nextId = 1;
  std::string token;
  bool changingMember = false;
  std::deque<Canned> canned;
  std::vector<EndpointRequest> requests;
  std::function<void(const EndpointRequest&)> observer;

  void Handle(const httplib::Request& request, httplib::Response& response) {
    EndpointRequest recorded;
    recorded.method = request.method;
    recorded.target = request.target;
    recorded.path = request.path;
    for (const auto& [key, value] : request.params) {
      // A repeated query parameter keeps its last value, whereas repeated headers are all kept as
      // pairs.
      recorded.query[key] = value;
    }
    for (const auto& [key, value] : request.headers) {
      recorded.headers.emplace_back(key, value);
    }
    recorded.body = request.body;

    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before any check, so refused requests and those given a canned answer count as
    // well.
    requests.push_back(recorded);
    // Called with the mutex held, and std::mutex is not recursive: an observer must not call the
    // endpoint's locking methods, such as Requests() or Answer().
    if (observer) {
      observer(recorded);
    }
    // Canned answers come before the token, version and method checks, so they apply to whatever
    // request arrives next, one answer each in the order queued.
    if (!canned.empty()) {
      // Moved, never copied: a test's answer may be hundreds of megabytes, and the server shares the test's heap.
      Canned answer = std::move(canned.front());
      canned.pop_front();
      response.status = answer.status;
      if (!answer.body.empty()) {
        response.body = std::move(answer.body);
        response.set_header("Content-Type", answer.contentType);
      }
      return;
    }
    // An empty token turns the check off. It precedes the version check, so a request wrong in
    // both gets 401.
    if (!token.empty() && recorded.Header("X-Auth-Token") != token) {
      Error(response, 401, "missing or wrong X-Auth-Token");
      return;
    }
    if (recorded.Header("X-JUP-Version") != "2011-05-01") {
      Error(response, 400, "unsupported X-JUP-Version");
      return;
    }
    // Drops the leading slash: "/a/b" means channel "a/b", and "/" alone leaves no channel.
    const std::string channel = recorded.path.size() > 1 ? recorded.path.substr(1) : std::string();
    if (channel.empty()) {
      Error(response, 404, "no channel");
      return;
    }
    if (recorded.method == "GET") {
      Poll(recorded, channel, response);
    } else if (recorded.method == "POST") {
      Post(recorded, channel, response);
    } else {
      Error(response, 405, "method not allowed");
    }
  }

  void Poll(const EndpointRequest& request, const std::string& channel, httplib::Response& response) {
    const auto last = request.query.find("last-known-id");
    if (last == request.query.end() || !IsDecimal(last->second)) {
      Error(response, 400, "last-known-id must be a decimal number");
      return;
    }
    const std::uint64_t after = std::stoull(last->second);
    const auto events = request.query.find("events");
    const bool parents = events != request.query.end() && events->second == "parent";
    // Points into the stored vectors, which stay unchanged because Handle() holds the mutex until
    // the answer is built.
    std::vector<const Event*> found;
    for (const std::string& name : parents ? ChannelAndParents(channel) : std::vector<std::string>{channel}) {
      if (const auto it = channels.find(name); it != channels.end()) {
        for (const Event& event : it->second) {
          if (event.id > after) {
            found.push_back(&event);
          }
        }
      }
    }
    // Besides answering 204, this guarantees at least one event below, hence a trailing comma to
    // replace.
    if (found.empty()) {
      response.status = 204;
      return;
    }
    // The events were collected channel by channel, child first; sorting merges them by id. With
    // ids 1 and 4 in "a/b" and 2 in "a", the order becomes 1, 2, 4. On equal ids the nearer
    // channel stays first.
    std::stable_sort(found.begin(), found.end(), [](const Event* a, const Event* b) { return a->id < b->id; });
    // The texts joined as they are: for events added whole, the bytes the JSON library writes for the answer.
    std::string answer = R"({"events":[)";
    for (const Event* event : found) {
      answer += event->text;
      answer += ',';
    }
    // Turns the last comma into the closing bracket: {"events":[{"id":1}, becomes
    // {"events":[{"id":1}].
    answer.back() = ']';
    if (changingMember) {
      // The count includes the current request and grows with each one, so two polls that find the
      // same events still get different bytes.
      answer += R"(,"served":)" + std::to_string(requests.size());
    }
    answer += '}';
    response.status = 200;
    response.body = std::move(answer);
    response.set_header("Content-Type", "application/json");
  }

  void Post(const EndpointRequest& request, const std::string& channel, httplib::Response& response) {
    // With exceptions off, malformed text yields a discarded value, which is no object and so gets
    // the same 400 as an array or a number.
    const nlohmann::json event = nlohmann::json::parse(request.body, nullptr, false);
    if (!event.is_object()) {
      Error(response, 400, "the body must be a JSON object");
      return;
    }
    posted[channel].push_back(request.body);
    response.status = 201;
    response.set_content(nlohmann::json{{"id", nextId++}}.dump(), "application/json");
  }

  static void Error(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
  }
};

FakeEventEndpoint::FakeEventEndpoint(bool tls, std::uint16_t port) : mState(std::make_unique<State>()) {
  mState->tls = tls;
  if (tls) {
    const TestPki& pki = TestPki::Get();
    mState->server = std::make_unique<httplib::SSLServer>(pki.serverCert.c_str(), pki.serverKey.c_str());
  } else {
    mState->server = std::make_unique<httplib::Server>();
  }
  // Checked before the thread exists, so throwing here leaves nothing to join.
  if (!mState->server->is_valid()) {
    throw std::runtime_error("fake event endpoint: server set-up failed");
  }
  State* state = mState.get();
  const auto handler = [state](const httplib::Request& request, httplib::Response& response) {
    state->Handle(request, response);
  };
  // Methods the endpoint does not support are routed too, so that they are recorded and can
  // receive a canned answer or the 405 from Handle().
  mState->server->Get(".*", handler);
  mState->server->Post(".*", handler);
  mState->server->Put(".*", handler);
  mState->server->Patch(".*", handler);
  mState->server->Delete(".*", handler);
  // Comes last, since requests may arrive as soon as the server runs.
  mState->port = test::BindAndServe(*mState->server, "127.0.0.1", port, "fake event endpoint", mState->thread);
}

FakeEventEndpoint::~FakeEventEndpoint() {
  // The stop must precede the join, which would otherwise wait for a server that keeps listening.
  mState->server->stop();
  mState->thread.join();
}

std::string FakeEventEndpoint::Host() const {
  return (mState->tls ? "localhost:" : "127.0.0.1:") + std::to_string(mState->port);
}

std::uint16_t FakeEventEndpoint::Port() const {
  return static_cast<std::uint16_t>(mState->port);
}

std::string FakeEventEndpoint::CaCertFile() const {
  return mState->tls ? TestPki::Get().caCert.string() : std::string();
}

std::uint64_t FakeEventEndpoint::AddEvent(const std::string& channel, std::string json) {
  // Parsed before locking; malformed text throws and leaves the state untouched.
  nlohmann::json value = nlohmann::json::parse(json);
  std::lock_guard<std::mutex> lock(mState->mutex);
  std::uint64_t id = 0;
  // Only an unsigned integer is kept as the event's own id. A missing, negative or textual one is
  // replaced from the counter.
  if (value.is_object() && value.contains("id") && value["id"].is_number_unsigned()) {
    id = value["id"].get<std::uint64_t>();
  } else {
    id = mState->nextId++;
    value["id"] = id;
  }
  // The endpoint's own "id" first, as the format writes it, then the event's other members.
  std::string text = value.dump();
  if (value.is_object()) {
    value.erase("id");
    const std::string members = value.dump();
    // An object left without members dumps as "{}", two characters, and needs no comma: id 5 gives
    // {"id":5}. With {"a":1} left, its opening brace is cut off and the result is {"id":5,"a":1}.
    text = "{\"id\":" + std::to_string(id) + (members.size() > 2 ? "," + members.substr(1) : "}");
  }
  mState->channels[channel].push_back({id, std::move(text)});
  return id;
}

// The text is not parsed, so it may be malformed or name another id; polls select and sort by the
// id argument alone.
void FakeEventEndpoint::AddRawEvent(const std::string& channel, std::uint64_t id, std::string text) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->channels[channel].push_back({id, std::move(text)});
}

void FakeEventEndpoint::AddChangingMember() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->changingMember = true;
}

void FakeEventEndpoint::SetObserver(std::function<void(const EndpointRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->observer = std::move(observer);
}

void FakeEventEndpoint::RequireToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->token = token;
}

void FakeEventEndpoint::Answer(int status, std::string body, std::string contentType) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->canned.push_back({status, std::move(body), std::move(contentType)});
}

std::vector<EndpointRequest> FakeEventEndpoint::Requests() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->requests;
}

std::vector<std::string> FakeEventEndpoint::Posted(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  const auto it = mState->posted.find(channel);
  return it == mState->posted.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace zel::test
