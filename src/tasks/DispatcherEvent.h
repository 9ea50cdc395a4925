#pragma once

// One event of the Dispatcher: a command, state, progress report or notice travelling on a named channel.

#include <nlohmann/json.hpp>

#include <string>

namespace zel {

// A plain value (copyable, assignable, no virtual functions). The payload is always a JSON object; its keys are
// kept sorted, so serialised payloads list their members in key order. Not synchronised: an event shared by the
// handlers of one publication is handed from one handler to the next on a single worker, so a handler may read
// and change it without a lock, but it must not keep a reference for use on another thread.
class DispatcherEvent {
 public:
  // Where an event came from.
  static constexpr int kSourceLocal = 0;     // created inside the agent
  static constexpr int kSourceEndpoint = 1;  // received from the event endpoint

  // Empty request id; empty payload object.
  DispatcherEvent(std::string name, int source, bool succeeded);
  // Empty request id. A null payload stands for the empty object; any other non-object payload fails the
  // assertion "payload.is_object()" (code 9001).
  DispatcherEvent(std::string name, nlohmann::json payload, int source, bool succeeded);
  DispatcherEvent(std::string name, std::string requestId, nlohmann::json payload, int source, bool succeeded);

  // The channel name; also the event's name.
  const std::string& GetName() const { return mName; }
  // Set on events from the event endpoint and copied into a command's response; empty otherwise.
  const std::string& GetRequestId() const { return mRequestId; }
  const nlohmann::json& GetPayload() const { return mPayload; }
  // For a handler that passes a change on to the next handler of the same publication.
  nlohmann::json& GetPayload() { return mPayload; }
  int GetSource() const { return mSource; }

  // Whether the event reports success (two names for the one flag; callers use both).
  bool IsSucceeded() const { return mSucceeded; }
  bool GetSucceeded() const { return mSucceeded; }
  void SetSucceeded(bool succeeded) { mSucceeded = succeeded; }

  // The text stored under key in the payload. A missing key or a value that is not a text throws
  // nlohmann::json::type_error (a standard exception, not a zel::Exception). Does not change the payload.
  std::string GetPayloadString(const std::string& key) const;

 private:
  bool mSucceeded;
  std::string mName;
  std::string mRequestId;
  nlohmann::json mPayload;
  int mSource;
};

}  // namespace zel
