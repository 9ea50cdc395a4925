#pragma once

// zel::CommandServices: what a remote command reaches outside itself: the configuration holder, the Dispatcher
// its answers go to, the Taskmaster its queued work runs on, the storage file systems of volumes and the
// account-service notice of a volume command. The agent leaves every member empty and so gets the process-wide
// services; tests put their own in place.
//
// A value: set before the command is made and only read afterwards, so the commands' workers may use one at the
// same time. The functions given must be callable from any thread.

#include "fs/AbstractFs.h"
#include "tasks/AbstractDispatchCommand.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace zel {

class CleanString;
class Configuration;
class DispatcherEvent;
class SecureString;
class Task;

struct CommandServices {
  // Publishes an event (Dispatcher::Publish).
  using Publisher = std::function<void(const DispatcherEvent& event, bool serialize)>;
  // Takes ownership of a task made with new and queues it (Taskmaster::Queue).
  using TaskQueue = std::function<void(Task* task)>;
  // The storage file system of a volume (VolumeManager::CreateFs).
  using FsFactory = std::function<AbstractFsPtr(const std::string& volumeUri, const SecureString& password)>;
  // An account-service notice of a volume command: (API host, auth token, request id, volume URI, succeeded).
  using VolumeNotice = std::function<void(const std::string& host, const CleanString& authToken,
                                          const std::string& requestId, const std::string& volumeUri, bool succeeded)>;

  // Null: the process-wide holder (ZEL_CONFIG).
  Configuration* configuration = nullptr;
  // Empty: the process-wide Dispatcher.
  Publisher publish;
  // Empty: the process-wide Taskmaster.
  TaskQueue queue;
  // Empty: VolumeManager::CreateFs.
  FsFactory createFs;
  // Empty: the notice the command itself names (each volume command fills in its own).
  VolumeNotice notice;

  Configuration& GetConfiguration() const;
  void Publish(const DispatcherEvent& event, bool serialize) const;
  void Queue(Task* task) const;
  AbstractFsPtr CreateFs(const std::string& volumeUri, const SecureString& password) const;
};

// The plaintext of a text encrypted with the agent's RSA public key (hexadecimal, or Base64 when not all hex
// digits), opened with the key pair of the bootstrap settings. Asserts that the settings hold a key pair (9001);
// 5006 when the text does not decrypt with it.
SecureString DecryptWithAgentKey(const Configuration& configuration, const std::string& encryptedText);

// The text member key of a request payload. A payload that is not an object, a missing member or one that is not
// a text throws the JSON library's error (a standard exception, not a zel::Exception).
std::string PayloadString(const nlohmann::json& payload, const char* key);

// A request handler that reaches the command only while it lives: the subscription holds a weak reference, so an
// event whose notification started before the command's last owner let it go (and so before the command ended its
// subscriptions) is dropped, and one that reached the command keeps it alive until the handler returns. The command
// must be owned by a boost::shared_ptr when this is called, or no event ever reaches it.
template <typename Command>
AbstractDispatchCommand::Handler WhileAlive(const boost::weak_ptr<Command>& weak,
                                            void (Command::*handler)(const boost::shared_ptr<DispatcherEvent>&)) {
  return [weak, handler](boost::shared_ptr<DispatcherEvent> event) {
    if (const boost::shared_ptr<Command> command = weak.lock()) {
      ((*command).*handler)(event);
    }
  };
}

}  // namespace zel
