#include "tasks/AbstractDispatchCommand.h"

#include "foundation/Checks.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Task.h"

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace zel {

namespace {

bool NamesPassword(const std::string& key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("password") != std::string::npos;
}

// Request payloads carry volume passwords (RSA-encrypted, but still credentials), and logs are uploaded on
// request: the trace line shows that such a member was sent, not its value.
nlohmann::json Redacted(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json result = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      result[key] = NamesPassword(key) ? nlohmann::json("<redacted>") : Redacted(member);
    }
    return result;
  }
  if (value.is_array()) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& element : value) {
      result.push_back(Redacted(element));
    }
    return result;
  }
  return value;
}

// Single-line JSON; a log line never fails on text that is not valid UTF-8.
std::string OneLine(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string AbstractDispatchCommand::RedactedForLog(const nlohmann::json& value) {
  return OneLine(Redacted(value));
}

AbstractDispatchCommand::AbstractDispatchCommand(const std::string& requestEvent, const std::string& responseEvent)
    : mRequestEvent(requestEvent), mResponseEvent(responseEvent) {}

AbstractDispatchCommand::~AbstractDispatchCommand() {
  Unsubscribe();
}

void AbstractDispatchCommand::Subscribe(const Handler& handler) {
  try {
    std::lock_guard<std::mutex> lock(mConnectionsLock);
    // Room first: a subscription made must never be lost to a failed insertion, or it would outlive the command.
    mConnections.reserve(mConnections.size() + 1);
    mConnections.push_back(Dispatcher::GetInstance()->Subscribe(mRequestEvent, handler));
  }
  ZEL_CATCH_AND_LOG()
}

void AbstractDispatchCommand::Unsubscribe() {
  std::lock_guard<std::mutex> lock(mConnectionsLock);
  for (boost::signals2::connection& connection : mConnections) {
    connection.disconnect();
  }
  mConnections.clear();
}

DispatcherEvent AbstractDispatchCommand::CreateResponse(const boost::shared_ptr<DispatcherEvent>& request,
                                                        const nlohmann::json& payload) {
  try {
    ZEL_ASSERT_NOT_NULL(request);
    if (IsDebugLoggingEnabled()) {
      ZEL_LOG_TRACE("event body: " << RedactedForLog(request->GetPayload()));
      ZEL_LOG_TRACE("payload for this event: " << OneLine(payload));
    }
    ZEL_LOG_INFO("Constructing response for command, where name = \"" << request->GetName() << "\", request_id = \""
                                                                      << request->GetRequestId() << "\"");
    return DispatcherEvent(mResponseEvent, request->GetRequestId(), payload, DispatcherEvent::kSourceLocal, true);
  } catch (Exception& exception) {
    ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    exception.AddStackFrame(boost::make_shared<StackFrameInfo>(
        ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::MalformedData, "command data wasn't formatted correctly"));
    throw;
  }
}

}  // namespace zel
