/*
 * Resolves a command's outside services at the moment of the call: a member that was filled in is
 * used, and an empty one falls back to the process-wide object. The free functions at the end read
 * and decrypt the request payloads that the command handlers receive.
 */
#include "commands/CommandServices.h"

#include "bundles/VolumeManager.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "crypto/RsaKeyPair.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <nlohmann/json.hpp>

namespace zel {

Configuration& CommandServices::GetConfiguration() const {
  return configuration != nullptr ? *configuration : Configuration::GetInstance();
}

void CommandServices::Publish(const DispatcherEvent& event, bool serialize) const {
  if (publish) {
    publish(event, serialize);
  } else {
    Dispatcher::GetInstance()->Publish(event, serialize);
  }
}

void CommandServices::Queue(Task* task) const {
  if (queue) {
    queue(task);
  } else {
    Taskmaster::GetInstance()->Queue(task);
  }
}

AbstractFsPtr CommandServices::CreateFs(const std::string& volumeUri, const SecureString& password) const {
  return createFs ? createFs(volumeUri, password) : VolumeManager::CreateFs(volumeUri, password);
}

SecureString DecryptWithAgentKey(const Configuration& configuration, const std::string& encryptedText) {
  const BootstrapConfig& bootstrap = configuration.GetBootstrapConfig();
  // Checked before the dereference below, so settings without a key pair end in an exception
  // instead of a null access.
  ZEL_ASSERT(bootstrap.HasRsaKeyPair());
  return bootstrap.mRsaKeyPair->PrivateDecrypt(encryptedText);
}

std::string PayloadString(const nlohmann::json& payload, const char* key) {
  // at() throws for a missing member, where operator[] on a const object would be undefined
  // behaviour.
  return payload.at(key).get<std::string>();
}

}  // namespace zel
