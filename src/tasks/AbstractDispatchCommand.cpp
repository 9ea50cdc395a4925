/*
 * Ties a command to its request channel and builds the answers for its response channel. Subscribe
 * keeps each connection the Dispatcher returns, and Unsubscribe, which the destructor also calls,
 * closes them all; one mutex guards that list. CreateResponse does not touch the list and only
 * returns the event, so publishing it is left to the caller.
 */
#include "tasks/AbstractDispatchCommand.h"

#include "foundation/Checks.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PayloadRedaction.h"
#include "tasks/Task.h"

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

namespace zel {

std::string AbstractDispatchCommand::RedactedForLog(const nlohmann::json& value) {
  return RedactedPayloadText(value);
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
    // Disconnecting stops later calls but does not wait for a handler that is already running.
    connection.disconnect();
  }
  mConnections.clear();
}

DispatcherEvent AbstractDispatchCommand::CreateResponse(const boost::shared_ptr<DispatcherEvent>& request,
                                                        const nlohmann::json& payload) {
  try {
    // Checked inside the try block so that a null request is logged and given the extra stack
    // frame like other malformed data.
    ZEL_ASSERT_NOT_NULL(request);
    // Redaction walks the whole JSON value, so it is skipped unless debug logging is on.
    if (IsDebugLoggingEnabled()) {
      ZEL_LOG_TRACE("event body: " << RedactedForLog(request->GetPayload()));
      // An answer may list a whole folder: it is written into the line as it is cut, never whole.
      ZEL_LOG_TRACE("payload for this event: " << RedactedForLog(payload));
    }
    ZEL_LOG_INFO("Constructing response for command, where name = \"" << request->GetName() << "\", request_id = \""
                                                                      << request->GetRequestId() << "\"");
    return DispatcherEvent(mResponseEvent, request->GetRequestId(), payload, DispatcherEvent::kSourceLocal, true);
  } catch (Exception& exception) {
    ZEL_LOG_WARN("\n" << exception.GetFullDescription() << "\n");
    exception.AddStackFrame(boost::make_shared<StackFrameInfo>(
        ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::MalformedData, "command data wasn't formatted correctly"));
    // The bare throw passes on the same exception object, with its original type and the frame
    // just added; exceptions that are not a zel::Exception leave this method without either step.
    throw;
  }
}

}  // namespace zel
