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

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace zel {

namespace {

// Serialises the "already running" check of QueueForRequest with its queuing, across the process.
std::mutex gQueueMutex;

const std::string kBannerRule(74, '+');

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
  try {
    Configuration& configuration = GetConfiguration();
    configuration.ReadBootstrapConfig([&](const BootstrapConfig& bootstrap) { apiHost = bootstrap.mHostName; });
    authToken = configuration.GetAuthToken();
    AccountServices::SendLogUploadStarted(*apiHost, authToken, mRequestId);

    WindowsFs fs(Path(std::filesystem::current_path().string()));
    std::vector<FileStat> listing;
    fs.ListDirectory(mLogDirectory, listing);
    for (auto entry = listing.rbegin(); entry != listing.rend(); ++entry) {
      if (entry->mMimeType != MimeType::File || !IsAgentLogFile(entry->mPath)) {
        ZEL_LOG_TRACE("Ignoring item in log directory on log upload: " << entry->mPath.ToString());
        continue;
      }
      AddLogfile(entry->mPath);
    }

    const Path staging = mLogDirectory / kStagingName;
    AppendLogfiles(staging, fs);
    const Path compressed = CompressFile(staging);
    UploadLogFile(compressed);
    succeeded = true;
    fs.DeleteIfExists(staging);
    fs.DeleteIfExists(compressed);
  } catch (const Exception& exception) {
    exception.Log("Error uploading log files");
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
  std::ifstream in(path.ToString(), std::ios::binary);
  if (!in) {
    ZEL_THROW(ExCode::OpenFailed, "Cannot open log file \"" + path.ToString() + "\"");
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (IsAgentLogLine(line)) {
      const std::string key = line.substr(1, 19);
      mLogFiles[{key, path.ToString()}] = path;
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
    for (const auto& [key, source] : mLogFiles) {
      ZEL_LOG_DEBUG("Adding log file to upload: " << source.ToString());
      LocalFileStream stream(source, AccessMode::Read);
      fs.Write(staging, Banner(true, source.ToString()), AbstractFs::kCurrentPosition);
      fs.Write(staging, stream, AbstractFs::kCurrentPosition);
      fs.Write(staging, Banner(false, source.ToString()), AbstractFs::kCurrentPosition);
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
    const auto withoutQuery = [](const std::string& text) { return text.substr(0, text.find('?')); };
    UploadAddress address;
    if (!ParseUploadPath(uploadPath, address)) {
      ZEL_LOG_ERROR("could not parse: " << withoutQuery(uploadPath));
      return false;
    }
    ZEL_LOG_INFO("request ID: " << requestId);
    ZEL_LOG_INFO("upload path: " << withoutQuery(uploadPath));
    ZEL_LOG_INFO("host name: " << address.hostName);
    ZEL_LOG_INFO("url_path: " << withoutQuery(address.urlPath));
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
