#include "restore/RestoreEngineReport.h"

#include "foundation/Checks.h"

#include <utility>

namespace zel {

RestoreEngineReport::RestoreEngineReport() = default;
RestoreEngineReport::~RestoreEngineReport() = default;

void RestoreEngineReport::StoreError(Error error) {
  ++mErrorCount;
  if (mErrors.size() >= kMaxErrors) {
    ZEL_LOG_DEBUG("Too many errors; unable to add: " << error.mType << " info: " << error.mPath);
    return;
  }
  mErrors.push_back(std::move(error));
}

void RestoreEngineReport::AddError(std::int32_t type, const std::string& path) {
  Error error;
  error.mType = type;
  error.mPath = path;
  StoreError(std::move(error));
}

void RestoreEngineReport::AddError(const Exception& exception, const std::string& path) {
  Error error;
  error.mType = RestoreErrorType::ZelException;
  error.mPath = path;
  error.mCode = exception.GetOriginatingErrorCode();
  error.mDescription = exception.GetOriginatingDescription();
  error.mDetails = exception.GetFullDescription();
  StoreError(std::move(error));
}

void RestoreEngineReport::AddConfigState(std::string configText) {
  mConfigStates.Add(std::move(configText));
}

void RestoreEngineReport::DumpConfigStates() const {
  mConfigStates.Dump();
}

std::map<std::string, std::string> RestoreEngineReport::GetConfigStates() const {
  return mConfigStates.Get();
}

}  // namespace zel
