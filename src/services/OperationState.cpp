/*
 * Turns a state number into the parts of its address in either dialect, using one constant table.
 * Both lookups share a range check, then copy the row's text into a route the caller owns. Nothing
 * here changes at run time, so calls may overlap freely.
 */
#include "services/OperationState.h"

#include <array>

namespace zel::OperationState {

namespace {

// Only v1State may be null: GetV2Route builds strings from the other two without a check.
struct Row {
  const char* v1State;  // nullptr: no "/v1.0" endpoint
  const char* collection;
  const char* v2State;
};

// Indexed by the state's value.
constexpr std::array<Row, 23> kRows{{
    {"queued", "backups", "queued"},
    {"preparing", "backups", "preparing"},
    {"inprogress", "backups", "in_progress"},
    {nullptr, "backups", "completed"},
    {nullptr, "backups", "completed_with_errors"},
    {nullptr, "backups", "skipped"},
    {nullptr, "backups", "missed"},
    {nullptr, "backups", "failed"},
    {nullptr, "backups", "stopped"},
    {nullptr, "backups", "canceled"},
    {"queued", "restores", "queued"},
    {nullptr, "restores", "preparing"},
    {"inprogress", "restores", "in_progress"},
    {nullptr, "restores", "completed"},
    {nullptr, "restores", "completed_with_errors"},
    {nullptr, "restores", "stopped"},
    {nullptr, "restores", "failed"},
    {"queued", "cleanups", "queued"},
    {"inprogress", "cleanups", "in_progress"},
    {nullptr, "cleanups", "completed"},
    {nullptr, "cleanups", "completed_with_errors"},
    {nullptr, "cleanups", "stopped"},
    {nullptr, "cleanups", "failed"},
}};

// The sign is tested before the cast, since -1 would otherwise become a huge index.
const Row* Find(std::int32_t state) {
  if (state < 0 || state >= static_cast<std::int32_t>(kRows.size())) {
    return nullptr;
  }
  return &kRows[static_cast<std::size_t>(state)];
}

}  // namespace

std::optional<V1Route> GetV1Route(std::int32_t state) {
  const Row* row = Find(state);
  if (row == nullptr || row->v1State == nullptr) {
    return std::nullopt;
  }
  const std::string collection = row->collection;
  // "backups" -> "backup" and "BackupId".
  std::string kind = collection.substr(0, collection.size() - 1);
  std::string member = kind;
  // The ASCII shift needs a lower-case first letter, and the cut above a one-letter plural: state
  // 12 gives "restore", "inprogress" and "RestoreId".
  member[0] = static_cast<char>(member[0] - 'a' + 'A');
  return V1Route{kind, row->v1State, member + "Id"};
}

std::optional<V2Route> GetV2Route(std::int32_t state) {
  const Row* row = Find(state);
  if (row == nullptr) {
    return std::nullopt;
  }
  return V2Route{row->collection, row->v2State};
}

}  // namespace zel::OperationState
