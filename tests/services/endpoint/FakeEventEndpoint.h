#pragma once

// Test peer: an in-process event endpoint on 127.0.0.1, port 0, plain HTTP or TLS with the test CA of the HTTP
// tests (tests/http/LoopbackServer.h, TestPki). It keeps the events of each channel, answers polls and posts as
// docs/event-endpoint.md describes, and records every request (method, raw target, decoded path, query, headers,
// body). Canned answers queued with Answer() are served first, one per request, for faults.
//
// Threads: the server runs on a thread of its own (cpp-httplib, which serves each connection on its pool); every
// member may be called from the test thread while it runs. The destructor stops it and joins.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zel::test {

struct EndpointRequest {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoding kept
  std::string path;    // decoded
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  // The value of the header (case-insensitive name), empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class FakeEventEndpoint {
 public:
  // port 0: any free port.
  explicit FakeEventEndpoint(bool tls = false, std::uint16_t port = 0);
  ~FakeEventEndpoint();
  FakeEventEndpoint(const FakeEventEndpoint&) = delete;
  FakeEventEndpoint& operator=(const FakeEventEndpoint&) = delete;

  // "127.0.0.1:port", or "localhost:port" for TLS (the name its certificate carries).
  std::string Host() const;
  std::uint16_t Port() const;
  // The test CA's certificate file (TLS only; empty otherwise).
  std::string CaCertFile() const;

  // Adds an event to a channel (a channel is the decoded path without its leading "/"); its "id" is the next one
  // of the endpoint (1, 2, ...) unless the event has one already, written as its first member. Returns the id.
  std::uint64_t AddEvent(const std::string& channel, std::string json);
  // Adds an event as its whole text, served as given (the endpoint's own id is only what polls are compared with):
  // an endpoint that joins its senders' texts raw, whose answer breaks where a text does.
  void AddRawEvent(const std::string& channel, std::uint64_t id, std::string text);
  // From now on each answer of a poll carries a member after "events" that changes with every request
  // ("served": <the requests received so far>), as that of an endpoint that tells its own time does.
  void AddChangingMember();
  // Only requests carrying this "X-Auth-Token" are served; others get 401. Empty (the default): no check.
  void RequireToken(const std::string& token);
  // The next request gets this answer instead of the endpoint's own (queued, first in first out).
  void Answer(int status, std::string body, std::string contentType = "application/json");

  // Called with every request as it is recorded, on the server's thread (for the standalone build's log).
  void SetObserver(std::function<void(const EndpointRequest&)> observer);

  std::vector<EndpointRequest> Requests() const;
  // The events posted to a channel, as received, in order.
  std::vector<std::string> Posted(const std::string& channel) const;

 private:
  struct State;
  std::unique_ptr<State> mState;
};

}  // namespace zel::test
