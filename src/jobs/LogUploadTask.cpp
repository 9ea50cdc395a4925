#include "jobs/LogUploadTask.h"

#include "archive/FileCompression.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/LogSetup.h"
#include "fs/AbstractFs.h"
#include "fs/AccessMode.h"
#include "fs/BinaryUploader.h"
#include "fs/FileStat.h"
#include "fs/LocalFileStream.h"
#include "fs/WindowsFs.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "os/Environment.h"
#include "services/AccountServices.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Schedule.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zel {

namespace {

// Serialises the "already running" check of QueueForRequest with its queuing, across the process.
std::mutex gQueueMutex;

const std::string kBannerRule(74, '+');

// Bytes of a log file read and written at a time while it is copied into the staging file.
constexpr std::uint64_t kCopyChunkBytes = 1024 * 1024;

// Runs the action when the scope ends, however it ends; the action must not throw.
template <typename Action>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(Action action) : mAction(std::move(action)) {}
  ~AtScopeEnd() { mAction(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  Action mAction;
};

}  // namespace

LogUploadTask::LogUploadTask(const Path& logDirectory, const std::string& requestId, const std::string& hostName,
                             const std::string& urlPath, const std::string& securityMethod, Seams seams)
    : mLogDirectory(logDirectory),
      mRequestId(requestId),
      mHostName(hostName),
      mUrlPath(urlPath),
      mSecurityMethod(securityMethod),
      mSeams(seams) {}

Configuration& LogUploadTask::GetConfiguration() const {
  return mSeams.configuration != nullptr ? *mSeams.configuration : Configuration::GetInstance();
}

void LogUploadTask::operator()() {
  ZEL_LOG_INFO("Preparing log files for upload");
  ZEL_LOG_TRACE("archive directory: " << mLogDirectory.ToString() << " request ID: " << mRequestId);
  bool succeeded = false;
  // Where the notices go; unknown when the bootstrap settings cannot be read, and then nobody can be told.
  std::optional<std::string> apiHost;
  CleanString authToken;
  WindowsFs fs(Path(std::filesystem::current_path().string()));
  const Path staging = mLogDirectory / kStagingName;
  const Path compressed = staging + std::string(".gz");
  {
    // Whatever the outcome, an interruption included: the staging files are as large as the logs, and the logs'
    // descriptors would keep rotated logs on the disk that the agent has already deleted.
    const AtScopeEnd cleanup([&] {
      // A stop that comes now must not break off the cleanup of a stop under way.
      const boost::this_thread::disable_interruption noInterruption;
      mLogFiles.clear();
      for (const Path& file : {staging, compressed}) {
        try {
          fs.DeleteIfExists(file);
        }
        ZEL_CATCH_AND_LOG()
      }
    });
    try {
      Configuration& configuration = GetConfiguration();
      configuration.ReadBootstrapConfig([&](const BootstrapConfig& bootstrap) { apiHost = bootstrap.mHostName; });
      authToken = configuration.GetAuthToken();
      AccountServices::SendLogUploadStarted(*apiHost, authToken, mRequestId);

      std::vector<FileStat> listing;
      fs.ListDirectory(mLogDirectory, listing);
      for (auto entry = listing.rbegin(); entry != listing.rend(); ++entry) {
        if (entry->mMimeType != MimeType::File || !IsAgentLogFile(entry->mPath)) {
          ZEL_LOG_TRACE("Ignoring item in log directory on log upload: " << entry->mPath.ToString());
          continue;
        }
        AddLogfile(entry->mPath);
      }

      AppendLogfiles(staging, fs);
      const Path archive = CompressFile(staging);
      ZEL_ASSERT(archive == compressed);
      // Only one of the two copies is on the disk while the upload runs.
      fs.DeleteIfExists(staging);
      UploadLogFile(compressed);
      succeeded = true;
    } catch (const Exception& exception) {
      exception.Log("Error uploading log files");
    }
  }

  if (apiHost) {
    try {
      AccountServices::SendLogUploadFinished(*apiHost, authToken, mRequestId, succeeded);
    } catch (const Exception& exception) {
      // Only a request that cannot even be built (an invalid host name) gets here.
      exception.Log("Log upload completion could not be reported");
    }
  }
  ZEL_LOG_INFO("Log upload finished");
}

void LogUploadTask::AddLogfile(const Path& path) {
  auto in = std::make_shared<std::ifstream>(path.ToString(), std::ios::binary);
  if (!*in) {
    ZEL_THROW(ExCode::OpenFailed, "Cannot open log file \"" + path.ToString() + "\"");
  }
  // The file as it stands now: what is logged from here on, by this upload too, is not sent.
  in->seekg(0, std::ios::end);
  const std::streamoff end = in->tellg();
  if (end < 0) {
    ZEL_THROW(ExCode::ReadFailed, "Cannot read log file \"" + path.ToString() + "\"");
  }
  in->seekg(0);
  const auto size = static_cast<std::uint64_t>(end);
  std::uint64_t lineStart = 0;
  std::string line;
  while (lineStart < size && std::getline(*in, line)) {
    lineStart += line.size() + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (IsAgentLogLine(line)) {
      const std::string key = line.substr(1, 19);
      mLogFiles[{key, path.ToString()}] = LogFile{path, size, in};
      ZEL_LOG_TRACE("key: " << key << " file name: " << path.ToString());
      return;
    }
  }
  ZEL_LOG_TRACE("invalid log format: " << path.ToString());
}

std::string LogUploadTask::Banner(bool beginning, const std::string& path) {
  const std::string head = kBannerRule + "\r\n" + kBannerRule + "\r\n" + "++++++ SERVER NAME " +
                           Environment::GetComputerName() + "\r\n" + "++++++ LOCAL TIME OFFSET " +
                           std::to_string(Environment::GetLocalTimeOffset()) + "\r\n" +
                           (beginning ? "++++++ BEGINNING OF LOG FILE " : "++++++ END OF LOG FILE ");
  const std::string tail = "\r\n" + kBannerRule + "\r\n" + kBannerRule + "\r\n";
  // A path too long for the banner is cut; the banner keeps all its lines.
  std::string name = path;
  if (head.size() + name.size() + tail.size() > kMaxBannerBytes) {
    const std::size_t room =
        head.size() + tail.size() < kMaxBannerBytes ? kMaxBannerBytes - head.size() - tail.size() : 0;
    name.resize(room);
  }
  std::string banner = head + name + tail;
  if (banner.size() > kMaxBannerBytes) {
    banner.resize(kMaxBannerBytes);
  }
  return banner;
}

void LogUploadTask::AppendLogfiles(const Path& stagingFile, WindowsFs& localFs) {
  AbstractFs& fs = localFs;
  fs.DeleteIfExists(stagingFile);
  AbstractFileRefPtr staging = fs.Open(stagingFile, AccessMode::Write);
  try {
    std::string chunk;
    for (const auto& [key, log] : mLogFiles) {
      ZEL_LOG_DEBUG("Adding log file to upload {path=" << log.path.ToString() << ", bytes=" << log.size << "}");
      fs.Write(staging, Banner(true, log.path.ToString()), AbstractFs::kCurrentPosition);
      // The descriptor opened when the file was gathered, up to its size then: a rotation since has renamed the
      // same file, and lines logged since are left out.
      std::ifstream& in = *log.stream;
      in.clear();
      in.seekg(0);
      std::uint64_t remaining = log.size;
      while (remaining > 0) {
        boost::this_thread::interruption_point();
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyChunkBytes)));
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) {
          ZEL_THROW(ExCode::ReadFailed, "Cannot read log file \"" + log.path.ToString() + "\"");
        }
        if (got == 0) {
          break;  // cut shorter since: what is left of it goes
        }
        chunk.resize(got);
        fs.Write(staging, chunk, AbstractFs::kCurrentPosition);
        remaining -= got;
      }
      fs.Write(staging, Banner(false, log.path.ToString()), AbstractFs::kCurrentPosition);
    }
  } catch (...) {
    fs.Close(staging);
    throw;
  }
  fs.Close(staging);
}

bool LogUploadTask::UsesHttps() const {
  if (mSecurityMethod == "https") {
    return true;
  }
  if (mSecurityMethod == "http") {
    return false;
  }
  // An address without a scheme follows the agent's own setting for its services.
  bool https = true;
  Configuration& configuration = GetConfiguration();
  if (configuration.IsBootstrapped()) {
    configuration.ReadBootstrapConfig([&](const BootstrapConfig& bootstrap) { https = bootstrap.mHttps; });
  }
  return https;
}

void LogUploadTask::UploadLogFile(const Path& file) {
  HttpRequest request(mHostName, mUrlPath, UsesHttps(), false, true);
  ZEL_LOG_INFO("file name: " << file.ToString() << " resource path: " << WithoutQuery(mUrlPath)
                             << " security method: " << mSecurityMethod);
  LocalFileStream stream(file, AccessMode::Read);
  http::BinaryUploader uploader(stream);
  const HttpResponse response = HttpClient::GetInstance().UploadBinary(request, uploader, "PUT", stream.GetLength());
  if (!response.IsSuccess()) {
    ZEL_THROW(ExCode::LogNotUploaded, boost::format("Log file not uploaded: %1%") % response.GetStatusCode());
  }
}

bool LogUploadTask::ParseUploadPath(const std::string& uploadPath, UploadAddress& address) {
  static const boost::regex pattern("^(?:(https|http)://)?([^/]+)(?:/?.*/?)/(.*)$");
  boost::smatch match;
  if (!boost::regex_match(uploadPath, match, pattern)) {
    return false;
  }
  address.securityMethod = match[1].str();
  address.hostName = match[2].str();
  // The host is found where the match found it: the path is everything after it.
  address.urlPath = uploadPath.substr(static_cast<std::size_t>(match.position(2) + match.length(2)));
  return true;
}

bool LogUploadTask::QueueForRequest(const DispatcherEvent& event, const Path& logDirectory, Taskmaster& taskmaster,
                                    Seams seams) {
  try {
    std::lock_guard<std::mutex> guard(gQueueMutex);
    if (taskmaster.HasTaskContaining(kTaskName)) {
      ZEL_LOG_ERROR("Log upload task already running, not scheduling another one.");
      return false;
    }
    const std::string requestId = event.GetPayloadString("RequestId");
    const std::string uploadPath = event.GetPayloadString("UploadPath");
    // A signed upload address carries its credentials in the query: the log shows the address without it.
    UploadAddress address;
    if (!ParseUploadPath(uploadPath, address)) {
      ZEL_LOG_ERROR("could not parse: " << WithoutQuery(uploadPath));
      return false;
    }
    ZEL_LOG_INFO("request ID: " << requestId);
    ZEL_LOG_INFO("upload path: " << WithoutQuery(uploadPath));
    ZEL_LOG_INFO("host name: " << address.hostName);
    ZEL_LOG_INFO("url_path: " << WithoutQuery(address.urlPath));
    ZEL_LOG_INFO("security method: " << address.securityMethod);
    taskmaster.Queue(new Task(
        kTaskName,
        LogUploadTask(logDirectory, requestId, address.hostName, address.urlPath, address.securityMethod, seams),
        GetImmediateSchedule()));
    return true;
  }
  ZEL_CATCH_AND_LOG()
  return false;
}

}  // namespace zel
