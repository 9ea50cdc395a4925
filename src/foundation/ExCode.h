#pragma once

#include <cstdint>

namespace zel {

// The error codes carried by zel::Exception. The numbers are part of the agent's external behaviour (job reports
// carry them as "ExCode"), so they never change; only the names are ours.
namespace ExCode {
enum Type : std::int32_t {
  None = 0,

  // Requests refused or unanswerable by the web services and configuration look-ups.
  StdException = 1000,
  UnexpectedApiStatus = 1001,
  AuthenticationRefused = 1002,
  VolumePassword = 1003,
  RequestRefused = 1004,
  BackupConfigNotFound = 1005,
  ConfigFieldMissing = 1007,
  ConfigFieldConversion = 1008,
  InvalidApiRequest = 1009,

  // HTTP and object store.
  HttpRequestFailed = 2000,
  RemoteObjectMissing = 2001,
  MissingHeader = 2002,
  RequestCreation = 2003,
  UnexpectedStorageStatus = 2004,
  ConditionalIgnored = 2005,

  // Files, directories, archives, processes, shadow copies and lock files.
  MakeDirFailed = 3001,
  ListDirFailed = 3002,
  NoSuchDirectory = 3003,
  AlreadyExists = 3006,
  CloseFailed = 3008,
  CompressionFailed = 3009,
  CopyFailed = 3010,
  ArchiveUnreadable = 3012,
  DeleteFailed = 3013,
  FileNotFound = 3014,
  OpenFailed = 3015,
  TooManyOpenFiles = 3016,
  ReadFailed = 3017,
  WriteFailed = 3018,
  MoveFailed = 3020,
  AccessDenied = 3022,
  InvalidHandle = 3026,
  InvalidArgument = 3030,
  InvalidArchiveHandle = 3031,
  StreamPosition = 3032,
  NotADirectory = 3034,
  IsADirectory = 3035,
  VolumeNotFound = 3039,
  OutputFailed = 3040,
  DiskFull = 3042,
  LogNotUploaded = 3045,
  ProcessStream = 3046,
  ShadowCopy = 3047,
  LockFailed = 3048,
  UnlockFailed = 3049,

  // Schedules, jobs and engine operations.
  NoNextRunTime = 4002,
  ScheduledBackup = 4005,
  OnDemandBackup = 4006,
  StopBackup = 4007,
  SchedulePreview = 4008,
  Decompression = 4009,
  BundleWrite = 4010,
  BundleUpload = 4011,
  RestoreItem = 4012,
  StopCleanup = 4013,
  DirectoryWalkBatch = 4014,
  RestoreDatabase = 4015,
  StartRestore = 4016,
  StopRestore = 4017,
  VolumeFileSystem = 4018,

  // Keys, integrity, database and malformed data.
  InvalidKey = 5001,
  IntegrityCheck = 5002,
  MissingKey = 5003,
  Database = 5004,
  VaultDbNotFound = 5005,
  Crypto = 5006,
  MalformedData = 5007,

  // Internal errors.
  Registry = 9000,
  AssertFailed = 9001,
  SubscriberThrew = 9002,
  DivideByZero = 9003,
  IntegerOverflow = 9004,
  InvalidItem = 9005,
  OutOfMemory = 9009,
  NotImplemented = 9011,
  NotSupported = 9012,
  InvalidPathOperation = 9013,
  Rethrown = 9014,
  OsCallFailed = 9016,
  MutexBusy = 9018,
  InvalidTraceLevel = 9019,
  Timeout = 9020,
  DiskWrite = 9022,
  DeepValidation = 9023,
  Unexpected = 9024,
};
}  // namespace ExCode

}  // namespace zel
