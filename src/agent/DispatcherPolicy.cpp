#include "agent/DispatcherPolicy.h"

#include "commands/BrowseBackupCommand.h"
#include "commands/BrowseFolderCommand.h"
#include "commands/ChangeVolumePasswordCommand.h"
#include "commands/EnableVolumeEncryptionCommand.h"
#include "commands/VerifyVolumePasswordCommand.h"
#include "foundation/Checks.h"
#include "fs/WindowsFs.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <exception>
#include <utility>

namespace zel {

namespace {

// Ends the command's subscriptions first, so that no new request reaches it, then lets it go.
template <typename Command>
void Release(boost::shared_ptr<Command>& command) noexcept {
  if (command != nullptr) {
    command->Unsubscribe();
    command.reset();
  }
}

}  // namespace

DispatcherPolicy::DispatcherPolicy(const Path& cacheDirectory, CommandServices services)
    : AgentPolicy("dispatcher"), mCacheDirectory(cacheDirectory), mServices(std::move(services)) {}

DispatcherPolicy::~DispatcherPolicy() {
  ReleaseCommands();
}

bool DispatcherPolicy::PerformSetup() {
  try {
    ZEL_LOG_INFO("dispatcher policy");

    // The local file system in the process's working folder, as the command makes it by default.
    mBrowseFolderCommand = boost::make_shared<BrowseFolderCommand>(
        boost::make_shared<WindowsFs>(Path(boost::filesystem::current_path())), mServices);
    ZEL_ASSERT_NOT_NULL(mBrowseFolderCommand);
    mBrowseFolderCommand->Subscribe();

    mBrowseBackupCommand = boost::make_shared<BrowseBackupCommand>(mCacheDirectory, mServices);
    ZEL_ASSERT_NOT_NULL(mBrowseBackupCommand);
    mBrowseBackupCommand->Subscribe();

    mVerifyVolumePasswordCommand = boost::make_shared<VerifyVolumePasswordCommand>(mServices);
    ZEL_ASSERT_NOT_NULL(mVerifyVolumePasswordCommand);
    mVerifyVolumePasswordCommand->Subscribe();

    mChangeVolumePasswordCommand = boost::make_shared<ChangeVolumePasswordCommand>(mCacheDirectory, mServices);
    ZEL_ASSERT_NOT_NULL(mChangeVolumePasswordCommand);
    // A change cut off by a crash is finished or abandoned before any new request can arrive.
    mChangeVolumePasswordCommand->DetectCrashAndRecover();
    mChangeVolumePasswordCommand->Subscribe();

    mEnableVolumeEncryptionCommand = boost::make_shared<EnableVolumeEncryptionCommand>(mCacheDirectory, mServices);
    ZEL_ASSERT_NOT_NULL(mEnableVolumeEncryptionCommand);
    mEnableVolumeEncryptionCommand->Subscribe();

    // The handler holds the command only while it runs: after the tear-down nothing is recovered.
    const boost::weak_ptr<ChangeVolumePasswordCommand> change = mChangeVolumePasswordCommand;
    mSubscriptions.Subscribe(*Dispatcher::GetInstance(), "ConfigurationLoaded",
                             [change](const boost::shared_ptr<DispatcherEvent>&) {
                               if (const boost::shared_ptr<ChangeVolumePasswordCommand> command = change.lock()) {
                                 command->DetectCrashAndRecover();
                               }
                             });
    return true;
  } catch (const std::exception& exception) {
    // zel::Exception is a standard exception too; its text holds every frame. A thread interruption passes.
    ZEL_LOG_ERROR("Exception: " << exception.what());
    return false;
  }
}

void DispatcherPolicy::PerformTeardown() {
  ReleaseCommands();
}

void DispatcherPolicy::ReleaseCommands() noexcept {
  mSubscriptions.Clear();
  Release(mEnableVolumeEncryptionCommand);
  Release(mChangeVolumePasswordCommand);
  Release(mVerifyVolumePasswordCommand);
  Release(mBrowseFolderCommand);
  Release(mBrowseBackupCommand);
}

}  // namespace zel
