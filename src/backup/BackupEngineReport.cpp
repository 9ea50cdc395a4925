/*
 * Turns failures of single items into error records and raises shared byte counters without
 * letting them wrap. The AddError overloads only fill an Error; StoreError alone applies the count
 * and the cap. Configuration texts pass straight to mConfigStates, which locks for itself, while
 * the error list has no lock.
 */
#include "backup/BackupEngineReport.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"

#include <utility>

namespace zel {

void AddChecked(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load();
  std::uint64_t next = 0;
  // A failed exchange reloads current, so the sum is checked again against the value another
  // thread left, and no addition is lost.
  do {
    if (!SafeAdd(current, n, next)) {
      ZelSafeIntErrorHandler::SafeIntOnOverflow();
    }
  } while (!counter.compare_exchange_weak(current, next));
}

BackupEngineReport::BackupEngineReport() = default;
BackupEngineReport::~BackupEngineReport() = default;

void BackupEngineReport::StoreError(Error error) {
  // Counted before the cap is tested: the 51st call leaves 50 records and a count of 51.
  ++mErrorCount;
  if (mErrors.size() >= kMaxErrors) {
    ZEL_LOG_DEBUG("Too many errors; unable to add: " << error.mType << " info: " << error.mPath);
    return;
  }
  mErrors.push_back(std::move(error));
}

void BackupEngineReport::AddError(std::int32_t type, const std::string& path) {
  Error error;
  error.mType = type;
  error.mPath = path;
  StoreError(std::move(error));
}

void BackupEngineReport::AddError(const Exception& exception, const std::string& path) {
  Error error;
  error.mType = BackupErrorType::ZelException;
  error.mPath = path;
  error.mCode = exception.GetOriginatingErrorCode();
  error.mDescription = exception.GetOriginatingDescription();
  error.mDetails = exception.GetFullDescription();
  StoreError(std::move(error));
}

void BackupEngineReport::AddError(const std::exception& exception, const std::string& path) {
  Error error;
  error.mType = BackupErrorType::StdException;
  error.mPath = path;
  error.mDescription = exception.what();
  StoreError(std::move(error));
}

void BackupEngineReport::AddConfigState(std::string configText) {
  mConfigStates.Add(std::move(configText));
}

void BackupEngineReport::DumpConfigStates() const {
  mConfigStates.Dump();
}

std::map<std::string, std::string> BackupEngineReport::GetConfigStates() const {
  return mConfigStates.Get();
}

}  // namespace zel
