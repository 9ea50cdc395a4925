#pragma once

// zel::OperationState: the 23 states of a backup, restore or cleanup that the agent forwards to the account
// service, and how each is addressed in the two dialects. "/v1.0" has an endpoint for the queued, preparing and
// in-progress states only ("/v1.0/<kind>/<state>", body {"<Kind>Id": id}); "/v2" patches the "state" member of
// "/v2/<project>/<collection>/<id>". The values are fixed: callers and logs use the numbers.

#include <cstdint>
#include <optional>
#include <string>

namespace zel {

namespace OperationState {
enum Type : std::int32_t {
  BackupQueued = 0,
  BackupPreparing = 1,
  BackupInProgress = 2,
  BackupCompleted = 3,
  BackupCompletedWithErrors = 4,
  BackupSkipped = 5,
  BackupMissed = 6,
  BackupFailed = 7,
  BackupStopped = 8,
  BackupCanceled = 9,
  RestoreQueued = 10,
  RestorePreparing = 11,
  RestoreInProgress = 12,
  RestoreCompleted = 13,
  RestoreCompletedWithErrors = 14,
  RestoreStopped = 15,
  RestoreFailed = 16,
  CleanupQueued = 17,
  CleanupInProgress = 18,
  CleanupCompleted = 19,
  CleanupCompletedWithErrors = 20,
  CleanupStopped = 21,
  CleanupFailed = 22,
};

// "/v1.0" addressing: kind "backup", "restore" or "cleanup"; state "queued", "preparing" or "inprogress"; the
// body's member "BackupId", "RestoreId" or "CleanupId".
struct V1Route {
  std::string kind;
  std::string state;
  std::string member;
};

// "/v2" addressing: collection "backups", "restores" or "cleanups"; the state text of the patch.
struct V2Route {
  std::string collection;
  std::string state;
};

// The "/v1.0" route of a state; none for a state without a "/v1.0" endpoint or a value outside 0-22.
std::optional<V1Route> GetV1Route(std::int32_t state);
// The "/v2" route of a state; none for a value outside 0-22.
std::optional<V2Route> GetV2Route(std::int32_t state);

}  // namespace OperationState

}  // namespace zel
