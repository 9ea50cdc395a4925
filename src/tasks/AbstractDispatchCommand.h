#pragma once

// zel::AbstractDispatchCommand: the base of the agent's request/response commands (browse a backup or a folder,
// verify or change a volume password, enable volume encryption). A command is tied to two Dispatcher channels:
// the request channel on which the event endpoint's requests arrive and the response channel of its answers.
//
// Threads: a command's handler runs on a Taskmaster worker, as every Dispatcher notification does;
// CreateResponse reads only its arguments and the two constant names and may run on any number of workers at
// once.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json_fwd.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace zel {

class DispatcherEvent;

class AbstractDispatchCommand {
 public:
  using Handler = boost::function<void(boost::shared_ptr<DispatcherEvent>)>;

  AbstractDispatchCommand(const std::string& requestEvent, const std::string& responseEvent);
  // Ends the command's subscriptions.
  virtual ~AbstractDispatchCommand();

  // Subscribes the handler to the request channel on the process-wide Dispatcher, until Unsubscribe or the
  // command's destruction (the connection is kept). A failure, such as 9001 for a request channel that does not
  // exist, is logged at WARN on the program logger and swallowed, and leaves the command unsubscribed; only a
  // thread interruption is passed on.
  virtual void Subscribe(const Handler& handler);
  // Ends every subscription of the command: no later notification reaches its handlers (one already running on a
  // worker finishes). Idempotent; any thread.
  void Unsubscribe();

  // The answer to a request: an event named after the response channel with the request's id (empty when the
  // request has none), exactly the given payload, source local and succeeded true; the caller may clear the
  // success flag before publishing it. A zel::Exception (9001 for a null request or a payload that is not a JSON
  // object) is logged at WARN, gets a frame with code 5007 "command data wasn't formatted correctly" and is
  // rethrown.
  DispatcherEvent CreateResponse(const boost::shared_ptr<DispatcherEvent>& request, const nlohmann::json& payload);

  // A request payload (or any JSON value) as one line of text for a log line: every object member whose name
  // contains "password", in any case, shows "<redacted>" instead of its value, at any depth; text that is not
  // valid UTF-8 is replaced. Request payloads carry volume passwords (RSA-encrypted, but still credentials).
  static std::string RedactedForLog(const nlohmann::json& value);

  const std::string& GetRequestEvent() const { return mRequestEvent; }
  const std::string& GetResponseEvent() const { return mResponseEvent; }

 protected:
  const std::string mRequestEvent;
  const std::string mResponseEvent;

 private:
  std::mutex mConnectionsLock;
  std::vector<boost::signals2::connection> mConnections;  // guarded by mConnectionsLock
};

}  // namespace zel
