#pragma once

// zel::LogUploadTask: sends the agent's own log files to the address a "RequestLogs" command names. One run tells
// the account service that the upload has started, gathers the agent log files of the log directory (the log
// and its rotations 1 to 12, IsAgentLogFile) in the order of their first log record, joins them into the staging
// file "stowagent.__upload__" in the log directory with a banner before and after each, compresses it to
// "stowagent.__upload__.gz" (deleting the staging file), sends that with one HTTP PUT and tells the account service
// that the upload has finished, with the outcome. Both staging files are gone when the run ends, however it ends.
//
// What is sent is the logs as they stood when they were gathered: each file is opened once and copied up to its
// size at that moment, so lines logged meanwhile (the upload's own, at TRACE, among them) are left out and a
// rotation meanwhile changes nothing. The staging file is thus bounded by the logs' size at the request, plus
// the banners.
//
// Scheme of the upload: HTTPS for an address that says "https://", plain HTTP for one that says "http://". An
// address without a scheme goes over HTTPS, or over plain HTTP when the bootstrap settings turn HTTPS off.
//
// Errors: operator() throws nothing but a thread interruption. Every zel::Exception of the run (a directory that
// cannot be listed, a file that cannot be read or written, 2000 "Invalid host name", 3045 "Log file not uploaded:
// <HTTP status>") is logged at WARN as "Error uploading log files" and makes the finished notice report failure.
// The notices never fail the run.
//
// Threads: a function object copied into its task's work and run once on one worker, outside every task group,
// so it may overlap a backup, restore or cleanup. The log files it reads are written meanwhile by the logging
// library (see above). QueueForRequest may be called from any thread.

#include "foundation/Path.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zel {

class Configuration;
class DispatcherEvent;
class Taskmaster;
class WindowsFs;

// The account-service host, the auth token and the HTTPS switch come from the holder; null: the process-wide one.
// A given holder must outlive the task.
struct LogUploadSeams {
  Configuration* configuration = nullptr;
};

class LogUploadTask {
 public:
  // The name of the task; at most one task whose listing entry contains it is queued or running.
  static constexpr const char* kTaskName = "LogUploadTask";
  // Names of the staging files in the log directory.
  static constexpr const char* kStagingName = "stowagent.__upload__";
  // The banner before and after each log file never exceeds this many bytes; a longer source path is cut.
  static constexpr std::size_t kMaxBannerBytes = 2047;

  using Seams = LogUploadSeams;

  // The parts of an upload address "[scheme://]host[:port]/path".
  struct UploadAddress {
    std::string securityMethod;  // "https", "http" or empty
    std::string hostName;        // with the port when the address has one
    std::string urlPath;         // from the first "/" after the host to the end
  };

  LogUploadTask(const Path& logDirectory, const std::string& requestId, const std::string& hostName,
                const std::string& urlPath, const std::string& securityMethod, Seams seams = {});

  // The whole upload. Only a thread interruption leaves it.
  void operator()();

  // Adds a log file under the time of its first log record ("yyyy-mm-dd hh:mm:ss") and its path, so that files
  // are sent oldest first and files whose first records share a second are all sent; the file stays open, with
  // its size now, until the run ends. A file without any log record within that size is not sent (TRACE
  // "invalid log format: <path>"); one that cannot be opened throws 3015, one whose size cannot be read 3017.
  void AddLogfile(const Path& path);
  // Writes the staging file (replacing it) from the files added so far: for each, its beginning banner, its
  // bytes up to its size when it was added (fewer when it has been cut shorter since; 3017 for a failed read)
  // and its end banner.
  void AppendLogfiles(const Path& stagingFile, WindowsFs& fs);
  // Sends the file with one PUT; 3045 "Log file not uploaded: <status>" unless the answer is a success.
  void UploadLogFile(const Path& file);

  // Splits an upload address with "^(?:(https|http)://)?([^/]+)(?:/?.*/?)/(.*)$". False when it does not match.
  static bool ParseUploadPath(const std::string& uploadPath, UploadAddress& address);

  // The banner before ("BEGINNING OF LOG FILE") or after ("END OF LOG FILE") the log file at path: seven lines
  // ending in CR LF (two lines of 74 "+", the computer name, the local time offset in hours, the line naming the
  // file, two lines of 74 "+"), at most kMaxBannerBytes bytes.
  static std::string Banner(bool beginning, const std::string& path);

  // The handling of a "RequestLogs" command: reads "RequestId" and "UploadPath", splits the address and queues
  // the task "LogUploadTask" (no group, run once at once) on the pool, unless a task whose entry in the pool's
  // listing contains "LogUploadTask" is queued or running (ERROR "Log upload task already running, not
  // scheduling another one."). The check and the queuing happen under one lock, so two requests at the same time
  // never queue two uploads. Returns whether a task was queued. A malformed command is logged (ERROR "could not
  // parse: <address>", or WARN for a missing or mistyped member) and dropped; only a thread interruption passes.
  static bool QueueForRequest(const DispatcherEvent& event, const Path& logDirectory, Taskmaster& taskmaster,
                              Seams seams = {});

  // A gathered log file: held open from the moment it was gathered, with its size then.
  struct LogFile {
    Path path;
    std::uint64_t size = 0;
    std::shared_ptr<std::ifstream> stream;
  };
  // The files gathered so far, oldest first record first (keyed by that record's time, then the path).
  const std::map<std::pair<std::string, std::string>, LogFile>& GetLogFiles() const { return mLogFiles; }

 private:
  Configuration& GetConfiguration() const;
  bool UsesHttps() const;

  std::map<std::pair<std::string, std::string>, LogFile> mLogFiles;
  Path mLogDirectory;
  std::string mRequestId;
  std::string mHostName;
  std::string mUrlPath;
  std::string mSecurityMethod;
  Seams mSeams;
};

}  // namespace zel
