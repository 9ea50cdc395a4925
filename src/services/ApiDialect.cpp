/*
 * Keeps the version and the identifier behind one mutex and hands readers a copy, so a caller's
 * values stay fixed while another thread writes.
 */
#include "services/ApiDialect.h"

#include <mutex>

namespace zel {

namespace {

std::mutex gDialectLock;
// Guarded by gDialectLock.
ApiDialect::Snapshot gDialect;

}  // namespace

ApiDialect::Snapshot ApiDialect::Get() {
  std::lock_guard<std::mutex> lock(gDialectLock);
  return gDialect;
}

// Leaves the identifier untouched, so the new version pairs with whatever text was stored before.
void ApiDialect::SetApiVersion(std::int32_t apiVersion) {
  std::lock_guard<std::mutex> lock(gDialectLock);
  gDialect.apiVersion = apiVersion;
}

void ApiDialect::Set(std::int32_t apiVersion, const std::string& agentId) {
  std::lock_guard<std::mutex> lock(gDialectLock);
  gDialect.apiVersion = apiVersion;
  gDialect.agentId = agentId;
}

void ApiDialect::Reset() {
  std::lock_guard<std::mutex> lock(gDialectLock);
  gDialect = Snapshot();
}

}  // namespace zel
