#include "tasks/DispatcherEvent.h"

#include "foundation/Checks.h"

#include <utility>

namespace zel {

namespace {

nlohmann::json AsObject(nlohmann::json payload) {
  // A default-constructed JSON value is null; callers that pass "{}" mean the empty object.
  if (payload.is_null()) {
    return nlohmann::json::object();
  }
  ZEL_ASSERT(payload.is_object());
  return payload;
}

}  // namespace

DispatcherEvent::DispatcherEvent(std::string name, int source, bool succeeded)
    : mSucceeded(succeeded), mName(std::move(name)), mPayload(nlohmann::json::object()), mSource(source) {}

DispatcherEvent::DispatcherEvent(std::string name, nlohmann::json payload, int source, bool succeeded)
    : mSucceeded(succeeded), mName(std::move(name)), mPayload(AsObject(std::move(payload))), mSource(source) {}

DispatcherEvent::DispatcherEvent(std::string name, std::string requestId, nlohmann::json payload, int source,
                                 bool succeeded)
    : mSucceeded(succeeded),
      mName(std::move(name)),
      mRequestId(std::move(requestId)),
      mPayload(AsObject(std::move(payload))),
      mSource(source) {}

std::string DispatcherEvent::GetPayloadString(const std::string& key) const {
  // A missing member reads as null, so it fails with the same type error as a member that holds no text; the
  // payload is not touched (a later handler of the same publication must not find a member nobody sent).
  static const nlohmann::json kNull;
  const auto found = mPayload.find(key);
  const nlohmann::json& value = found == mPayload.end() ? kNull : *found;
  return value.get<std::string>();
}

}  // namespace zel
