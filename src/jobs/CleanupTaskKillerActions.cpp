/*
 * Announces a stopped cleanup after the cancellation of its task; the payload is the cleanup id
 * alone, without the time that backup and restore stops add.
 */
#include "jobs/CleanupTaskKillerActions.h"

#include "jobs/JobStateEvents.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

CleanupTaskKillerActions::CleanupTaskKillerActions(std::string cleanupId, Dispatcher* dispatcher)
    : mCleanupId(std::move(cleanupId)), mDispatcher(dispatcher) {}

CleanupTaskKillerActions::~CleanupTaskKillerActions() = default;

void CleanupTaskKillerActions::PostPublishActions() {
  PublishJobState(mDispatcher, "CleanupStopped", nlohmann::json{{"CleanupId", mCleanupId}});
}

}  // namespace zel
