#pragma once

// zel::BrowseFolderCommand: lists one folder of the machine's own file system for a remote request. Request: the
// event "BrowseFolder" {"Pattern": the folder; an empty text asks for the list of volumes (mount points)}.
// Answer: "FolderBrowsed" with the request's id, not serialised, and the payload
//   {"Folder": the pattern with the host's separator appended when it is not empty and does not end with one,
//    "Items": [{"Name", "Size", "MimeType", "TimeCreated"?, "TimeModified"?}, ...] in the listing's order}
// "Name" is the entry's last path component, or its whole path for a root and for the entries of the volume
// list; "Size" is the entry count of a folder (links and junctions excepted; 0 for a folder that cannot be
// opened) and the byte size of anything else; the times are UTC, "%Y%m%d%H%M%S" (14 digits), present only when
// the file system knows them.
//
// Filtering: the host's protected-path lists are rebuilt at every request; a protected folder, a path that does
// not exist and a path that is no folder are refused, and listed entries whose path is not valid UTF-8 or is
// protected are left out.
//
// Failures: the requester gets "FolderBrowsed" with its request id, success false and the payload of an empty
// folder ({"Folder": the pattern as above, or empty when it could not be read; "Items": []}); then a bare
// "FolderBrowsed" follows (no request id, empty payload, success false). The failure is logged at WARN once, at the
// handler's end, through the command's RefusalTeller: the first 16 of a minute in full, the others counted in one
// line when the minute is over or the command goes (an endpoint may send a million); nothing leaves the handler but
// a thread interruption (the failure answer is sent, the bare event is not) and a failure to publish (WARN, then a
// 9014 frame).
//
// Ownership and threads: the dispatcher policy owns the command through a boost::shared_ptr. The handler runs on
// Dispatcher workers, possibly on several at once; they share the command's file system, which they only read.
// A request leaves no state. Logging goes through the logger "BrowseDir".

#include "commands/CommandServices.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "foundation/StopWatch.h"
#include "fs/AbstractFs.h"
#include "fs/FileStat.h"
#include "tasks/AbstractDispatchCommand.h"
#include "tasks/RefusalTeller.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zel {

class DispatcherEvent;

class BrowseFolderCommand : public AbstractDispatchCommand, public boost::enable_shared_from_this<BrowseFolderCommand> {
 public:
  // The local file system, working in the process's current directory at this moment.
  BrowseFolderCommand();
  explicit BrowseFolderCommand(AbstractFsPtr fs, CommandServices services = CommandServices());
  ~BrowseFolderCommand() override;

  // Subscribes OnBrowseFolder to "BrowseFolder" on the process-wide Dispatcher, for as long as the command lives.
  // The command must be owned by a boost::shared_ptr (9001 otherwise).
  void Subscribe();
  using AbstractDispatchCommand::Subscribe;

  void OnBrowseFolder(const boost::shared_ptr<DispatcherEvent>& request);
  // The answer to publish: the listing, or after a failure (the failure answer already published) the bare event.
  DispatcherEvent CreateFolderBrowsedResponse(const boost::shared_ptr<DispatcherEvent>& request);
  // "Pattern" of the payload; the JSON library's error when it is missing or not a text.
  std::string TryGetFolderName(const boost::shared_ptr<DispatcherEvent>& request);
  // 3003 "Cannot find specified directory {path=...}", 3030 "Cannot browse a restricted folder {path=...}",
  // 3030 "Cannot browse a non-folder {path=...}".
  void TryValidateFolder(const std::string& folder);
  // The folder's entries (the volume list for an empty path); 3002 when it cannot be opened.
  void TryListDirectory(const Path& folder, std::vector<FileStat>& entries);
  void TryMakeResponse(const std::string& folder, const boost::shared_ptr<DispatcherEvent>& request,
                       StopWatch& stopWatch, DispatcherEvent& response);
  // Whether the entry is listed, and its "Size". A folder whose entries cannot be counted for another reason than
  // 3002 fails the request (3032 for a standard exception).
  bool CheckFile(const FileStat& entry, std::uint64_t& size);
  void CreatePayload(const Path& folder, const std::vector<FileStat>& entries, nlohmann::json& payload);
  // Publishes the failure answer; a failure to publish is logged at WARN (an interruption passes on).
  void PostError(const Path& folder, const boost::shared_ptr<DispatcherEvent>& request);

 private:
  const LoggerPtr& zelLogger() const { return mLogger; }

  // Set at construction, then only read.
  const AbstractFsPtr mFs;
  const LoggerPtr mLogger;  // "BrowseDir"
  const CommandServices mServices;
  // The refused requests, told in a bounded number of lines (its count told by a task on the services' pool).
  const std::shared_ptr<RefusalTeller> mRefusals;
};

}  // namespace zel
