#pragma once

// The Dispatcher's channels. The set is fixed: the Dispatcher creates exactly these, in this order, when it is
// constructed, and no channel is added or removed later. The names are part of the event endpoint's protocol.

#include <array>
#include <string_view>

namespace zel {

inline constexpr std::array<std::string_view, 57> kDispatcherChannels = {
    "Test",
    "ActivateAccount",
    "BackupCompleted",
    "BackupCompletedWithErrors",
    "BackupCanceled",
    "BackupFailed",
    "BackupProgress",
    "BackupSucceeded",
    "BackupQueued",
    "BackupPreparing",
    "BackupInProgress",
    "BackupMissed",
    "BackupSkipped",
    "BackupStopped",
    "BrowseFolder",
    "BrowseBackup",
    "CancelBackup",
    "VasteriFoldersChanged",
    "ConfigurationChanged",
    "ConfigurationLoaded",
    "FolderBrowsed",
    "BackupBrowsed",
    "Heartbeat",
    "DiskSpaceStatus",
    "PauseBackup",
    "PauseRestore",
    "RestoreCompleted",
    "RestoreCompletedWithErrors",
    "RestoreFailed",
    "RestoreProgress",
    "StartBackup",
    "StartBackupPreview",
    "StartRestore",
    "StopBackup",
    "StopRestore",
    "RequestLogs",
    "RestoreQueued",
    "RestoreInProgress",
    "RestoreStopped",
    "StartCleanup",
    "StopCleanup",
    "CleanupInProgress",
    "CleanupQueued",
    "CleanupFailed",
    "CleanupCompleted",
    "CleanupCompletedWithErrors",
    "CleanupStopped",
    "CleanupProgress",
    "EnableVolumeEncryption",
    "VolumeEncryptionEnabled",
    "ChangeVolumePassword",
    "VolumePasswordChanged",
    "VerifyVolumePassword",
    "VolumePasswordVerified",
    "VaultDbDownloadInProgress",
    "VaultDbDownloadCompleted",
    "VaultDbDownloadFailed",
};

// The group of serialised notifications: at most one of them runs at a time, across all channels.
inline constexpr std::string_view kDispatchGroup = "DispatchGroup";

}  // namespace zel
