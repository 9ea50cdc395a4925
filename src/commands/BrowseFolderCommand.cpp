/*
 * Answers a request to browse one folder by reading the folder name, validating it, listing it and
 * turning the entries into a JSON payload that is then published. Each step signals failure by
 * throwing, and several add a stack frame on the way up. CreateFolderBrowsedResponse is where
 * failures meet: it has the failure answer published while the folder name is still at hand, then
 * passes the exception to the refusal teller. The working data travels through parameters and
 * locals, so concurrent requests do not mix.
 */
#include "commands/BrowseFolderCommand.h"

#include "foundation/Checks.h"
#include "foundation/TimeHelpers.h"
#include "foundation/Unicode.h"
#include "fs/WindowsFs.h"
#include "os/Environment.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Task.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace zel {
namespace {

// Fixed width with the largest unit first, so the texts sort in time order: 5 March 2024, 07:08:09
// becomes "20240305070809".
constexpr const char* kBrowseTimeFormat = "%Y%m%d%H%M%S";
// A listing at least this long logs its entries at TRACE rather than DEBUG.
constexpr std::size_t kQuietListingSize = 20;

}  // namespace

BrowseFolderCommand::BrowseFolderCommand()
    : BrowseFolderCommand(boost::make_shared<WindowsFs>(Path(boost::filesystem::current_path()))) {}

// The members are initialised in the order the class declares them. mRefusals reads mLogger and
// mServices, so it must stay declared after both.
BrowseFolderCommand::BrowseFolderCommand(AbstractFsPtr fs, CommandServices services)
    : AbstractDispatchCommand("BrowseFolder", "FolderBrowsed"),
      mFs(std::move(fs)),
      mLogger(GetNamedLogger("BrowseDir")),
      mServices(std::move(services)),
      mRefusals(RefusalTeller::Make(mLogger, RefusalTeller::QueueTask([queue = mServices](Task* task) {
                                      // The lambda holds its own copy of the services, so queuing
                                      // a task does not reach back into the command.
                                      queue.Queue(task);
                                    }))) {
  // Checks the member, not the parameter: fs has been moved from by now.
  ZEL_ASSERT_NOT_NULL(mFs);
}

BrowseFolderCommand::~BrowseFolderCommand() {
  // Runs in the destructor's body, while the logger and the services still exist.
  mRefusals->TellNow();
}

void BrowseFolderCommand::Subscribe() {
  // A weak pointer keeps the subscription from prolonging the command's life.
  const boost::weak_ptr<BrowseFolderCommand> self = weak_from_this();
  ZEL_ASSERT(!self.expired());
  // Calls the base class overload, which the using declaration in the class keeps visible beside
  // the one without parameters.
  Subscribe(WhileAlive(self, &BrowseFolderCommand::OnBrowseFolder));
}

void BrowseFolderCommand::OnBrowseFolder(const boost::shared_ptr<DispatcherEvent>& request) {
  ZEL_TRACE();
  try {
    // Every request filters against the lists as they are now (new mounts, moved agent folders).
    Environment::UpdateProtectedList();
    // A thread interruption leaves here as an exception, so the publish below is skipped; after
    // other failures the bare event comes back and is published.
    const DispatcherEvent response = CreateFolderBrowsedResponse(request);
    mServices.Publish(response, false);
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

DispatcherEvent BrowseFolderCommand::CreateFolderBrowsedResponse(const boost::shared_ptr<DispatcherEvent>& request) {
  ZEL_TRACE();
  StopWatch stopWatch;
  // Started before the name is read, so the time logged in TryMakeResponse also covers validation
  // and listing.
  stopWatch.Start();
  std::string folder;
  // Stays the bare event until TryMakeResponse assigns the real answer.
  DispatcherEvent response(mResponseEvent, DispatcherEvent::kSourceLocal, false);
  try {
    try {
      folder = TryGetFolderName(request);
      // An empty name stands for the volume list, so there is no single folder to look up.
      if (!folder.empty()) {
        TryValidateFolder(folder);
      }
      TryMakeResponse(folder, request, stopWatch, response);
    } catch (...) {
      // If reading the name failed, folder is still empty here. PostError swallows its own
      // ordinary failures, so the rethrow below passes on the original one.
      PostError(Path(folder), request);
      throw;
    }
  }
  ZEL_CATCH_AND_TELL_REFUSAL(*mRefusals)
  return response;
}

std::string BrowseFolderCommand::TryGetFolderName(const boost::shared_ptr<DispatcherEvent>& request) {
  try {
    ZEL_ASSERT_NOT_NULL(request);
    ZEL_LOG_DEBUG("Getting payload for " << request->GetName());
    ZEL_LOG_DEBUG("Got payload for " << request->GetRequestId());
    const std::string folder = PayloadString(request->GetPayload(), "Pattern");
    ZEL_LOG_DEBUG("Folder name " << folder);
    return folder;
  } catch (Exception& e) {
    // Told once, with this frame, where the request ends (a refusal of its own in the log's bound).
    ZEL_LOG_DEBUG("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                       ExCode::MalformedData,
                                                       "BrowseFolder command data wasn't formatted correctly"));
    throw;
  }
}

void BrowseFolderCommand::TryValidateFolder(const std::string& folder) {
  FileStat stat;
  if (!mFs->Stat(Path(folder), stat)) {
    ZEL_THROW(ExCode::NoSuchDirectory, boost::format("Cannot find specified directory {path=%1%}") % folder);
  }
  // Tested before the folder check, so a protected file is refused as restricted, not as a
  // non-folder.
  if (stat.IsProtected()) {
    ZEL_THROW(ExCode::InvalidArgument, boost::format("Cannot browse a restricted folder {path=%1%}") % folder);
  }
  if (!stat.mIsDirectory) {
    ZEL_THROW(ExCode::InvalidArgument, boost::format("Cannot browse a non-folder {path=%1%}") % folder);
  }
  ZEL_LOG_DEBUG("Is not restricted and is a folder");
}

void BrowseFolderCommand::TryListDirectory(const Path& folder, std::vector<FileStat>& entries) {
  try {
    entries.clear();
    mFs->ListDirectory(folder, entries);
  } catch (Exception& e) {
    ZEL_LOG_DEBUG("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_DEBUG("Exception listing folder " << folder << " " << e.what());
    // Keeps only the message; the original exception type ends here.
    throw std::runtime_error(e.what());
  }
}

void BrowseFolderCommand::TryMakeResponse(const std::string& folder, const boost::shared_ptr<DispatcherEvent>& request,
                                          StopWatch& stopWatch, DispatcherEvent& response) {
  std::vector<FileStat> entries;
  TryListDirectory(Path(folder), entries);
  nlohmann::json payload = nlohmann::json::object();
  CreatePayload(Path(folder), entries, payload);
  try {
    // Assigned only after the listing and the payload have succeeded, so a failure in either
    // leaves the caller's event as it was.
    response = CreateResponse(request, payload);
    response.SetSucceeded(true);
    stopWatch.Stop();
    ZEL_LOG_DEBUG("finished in: " << stopWatch.GetElapsedMilliseconds() << " milliseconds");
  } catch (Exception& e) {
    ZEL_LOG_DEBUG("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_DEBUG("Exception listing folder" << folder << " " << e.what());
    throw std::runtime_error(e.what());
  }
}

bool BrowseFolderCommand::CheckFile(const FileStat& entry, std::uint64_t& size) {
  const std::string leaf = entry.mPath.GetLeaf();
  // The whole path is tested, not just the leaf, because the payload may carry it in full. The
  // JSON library by default refuses to serialise text that is not valid UTF-8, so one such name
  // could spoil the whole answer.
  if (!unicode::IsValidUtf8(entry.mPath.GetText()) || leaf.empty()) {
    ZEL_LOG_WARN("Invalid UTF8 directory/filename found in " << leaf);
    return false;
  }
  if (Environment::IsProtectedPath(entry.mPath)) {
    ZEL_LOG_INFO("Ignoring protected path {path=" << entry.mPath << "}");
    return false;
  }
  if (entry.mIsSymlink) {
    ZEL_LOG_INFO("Processing symbolic link {path=" << entry.mPath << "}");
  }
  if (entry.mIsJunction) {
    ZEL_LOG_INFO("Processing junction {path=" << entry.mPath << "}");
  }

  // Links and junctions take the other branch and report their own size, so their targets are not
  // counted here.
  if (entry.mIsDirectory && !entry.mIsJunction && !entry.mIsSymlink) {
    try {
      size = mFs->GetNumItemsInDirectory(entry.mPath);
    } catch (const Exception& e) {
      // A folder that cannot be opened is listed all the same, as empty; another failure refuses the request, and
      // is told where it ends.
      if (e.GetErrorCode() != ExCode::ListDirFailed) {
        throw;
      }
      ZEL_LOG_ERROR("Exception: " << e.GetDescription());
      size = 0;
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (const std::exception& e) {
      // Rethrown as the project's exception type, so CreatePayload adds a frame to it instead of
      // flattening it to a runtime_error.
      ZEL_THROW(ExCode::StreamPosition,
                std::string("Could not list directory due to an unknown threat.") + " - " + e.what());
    }
  } else {
    size = entry.mSize;
  }
  return true;
}

// Serves both outcomes: TryMakeResponse passes the real entries, PostError an empty vector, so
// "Folder" is spelled the same way in either answer.
void BrowseFolderCommand::CreatePayload(const Path& folder, const std::vector<FileStat>& entries,
                                        nlohmann::json& payload) {
  try {
    nlohmann::json items = nlohmann::json::array();
    for (const FileStat& entry : entries) {
      std::uint64_t size = 0;
      if (!CheckFile(entry, size)) {
        continue;
      }
      // The volumes of the volume list and a root go by their whole path: "/" or "/home" is what a requester
      // browses next, a last component alone names nothing.
      const bool wholePath = folder.IsEmpty() || (entry.mPath.HasRoot() && entry.mPath.GetRoot() == entry.mPath);
      const std::string name = wholePath ? entry.mPath.GetText() : entry.mPath.GetLeaf();
      // Counts the entries before filtering, so one listing logs at one level throughout: 19
      // entries go to DEBUG, 20 to TRACE.
      if (entries.size() < kQuietListingSize) {
        ZEL_LOG_DEBUG("Listing entry {path=" << entry.mPath << ", name=" << name << ", size=" << size << "}");
      } else {
        ZEL_LOG_TRACE("Listing entry {path=" << entry.mPath << ", name=" << name << ", size=" << size << "}");
      }
      nlohmann::json item = {{"Name", name}, {"Size", size}, {"MimeType", entry.mMimeType}};
      if (entry.mAttributes.mHasCtime) {
        item["TimeCreated"] = FormatTime(static_cast<std::time_t>(entry.mAttributes.mCtime), kBrowseTimeFormat);
      }
      if (entry.mAttributes.mHasMtime) {
        item["TimeModified"] = FormatTime(static_cast<std::time_t>(entry.mAttributes.mMtime), kBrowseTimeFormat);
      }
      items.push_back(std::move(item));
    }

    std::string folderText = folder.GetText();
    const char separator = GetPathSeparator(Path().GetStyle());
    // The emptiness test must come first, since back() on an empty string is undefined. With "/"
    // as separator, "/home" becomes "/home/", while "/" and the empty text stay as they are.
    if (!folderText.empty() && folderText.back() != separator) {
      folderText += separator;
    }
    // Filled in only after the loop, so an entry that throws leaves the caller's payload without a
    // partial listing.
    payload["Folder"] = folderText;
    payload["Items"] = std::move(items);
  } catch (Exception& e) {
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_DEBUG("Exception listing folder " << folder << " " << e.what());
    throw std::runtime_error(e.what());
  }
}

void BrowseFolderCommand::PostError(const Path& folder, const boost::shared_ptr<DispatcherEvent>& request) {
  try {
    nlohmann::json payload = nlohmann::json::object();
    CreatePayload(folder, std::vector<FileStat>(), payload);
    DispatcherEvent response = CreateResponse(request, payload);
    response.SetSucceeded(false);
    mServices.Publish(response, false);
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace zel
