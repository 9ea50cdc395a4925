/*
 * Translates between the endpoint's JSON and the agent's own events, and reads the pace of the
 * tasks that talk to the endpoint. Inbound JSON is checked and taken apart by ReadEnvelope, which
 * reports a refusal as a value; ParseEnvelope turns that refusal into an exception. Outbound
 * events are built by MakeOutboundEvent around an id such as MachineAgentId returns. CheckDocument
 * uses the same ReadPace as a live schedule, but on a scratch status, so a document can be judged
 * without changing anything.
 */
#include "agent/JupEvents.h"

#include "agent/JupClientSchedule.h"
#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "http/HttpRequest.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace zel::jup {

const std::vector<std::string>& ForwardedChannels() {
  // Built on the first call, which C++ guards against concurrent callers; later calls return the
  // same vector.
  static const std::vector<std::string> channels = {
      "BackupProgress",
      "BackupBrowsed",
      "BackupQueued",
      "BackupPreparing",
      "BackupInProgress",
      "BackupMissed",
      "BackupSkipped",
      "BackupCompleted",
      "BackupCompletedWithErrors",
      "BackupCanceled",
      "BackupFailed",
      "BackupStopped",
      "CleanupInProgress",
      "CleanupQueued",
      "CleanupFailed",
      "CleanupCompleted",
      "CleanupCompletedWithErrors",
      "CleanupProgress",
      "FolderBrowsed",
      "RestoreProgress",
      "RestoreInProgress",
      "RestoreCompleted",
      "RestoreCompletedWithErrors",
      "RestoreFailed",
      "RestoreStopped",
      "VolumePasswordVerified",
      "VaultDbDownloadInProgress",
      "VaultDbDownloadCompleted",
      "VaultDbDownloadFailed",
  };
  return channels;
}

const std::vector<std::string>& CommandChannels() {
  static const std::vector<std::string> channels = {
      "ActivateAccount",      "ConfigurationChanged", "StartBackup",
      "StopBackup",           "StartBackupPreview",   "StartRestore",
      "StopRestore",          "StartCleanup",         "StopCleanup",
      "BrowseBackup",         "BrowseFolder",         "RequestLogs",
      "ChangeVolumePassword", "VerifyVolumePassword", "EnableVolumeEncryption",
  };
  return channels;
}

// The match is exact and case-sensitive, so "startbackup" is not a command.
bool IsCommandChannel(const std::string& name) {
  const std::vector<std::string>& channels = CommandChannels();
  return std::find(channels.begin(), channels.end(), name) != channels.end();
}

// On a refusal the envelope is left whole and refusal is filled; on success the strings and the
// payload have been moved out, so the caller must not count on finding them in the envelope. For
// example {"data": {"Event": "StartBackup", "RequestId": "7", "Data": {}}} gives the event
// StartBackup with request id 7 and an empty payload.
std::optional<DispatcherEvent> ReadEnvelope(nlohmann::json& envelope, EnvelopeRefusal& refusal) {
  const auto refuse = [&refusal](ExCode::Type code, std::string message, std::string reason) {
    refusal = EnvelopeRefusal{code, std::move(message), std::move(reason)};
    return std::nullopt;
  };
  if (!envelope.is_object()) {
    return refuse(ExCode::MalformedData, "Event does not have an JUP envelope object",
                  std::string("the envelope is ") + envelope.type_name() + ", not an object");
  }
  // Case matters: this lower-case "data" is the outer object, and the "Data" looked up inside it
  // is the payload.
  const auto data = envelope.find("data");
  if (data == envelope.end() || !data->is_object()) {
    return refuse(ExCode::MalformedData, "JUP envelope does not have a data object",
                  data == envelope.end() ? std::string("the envelope has no \"data\"")
                                         : std::string("\"data\" is ") + data->type_name() + ", not an object");
  }
  const auto found = data->find("Data");
  // A missing or null "Data" is accepted and becomes an empty object below.
  if (found != data->end() && !found->is_null() && !found->is_object()) {
    const std::string reason = std::string("\"Data\" is ") + found->type_name() + ", not an object";
    return refuse(ExCode::MalformedData, "Could not parse event. " + reason, reason);
  }
  const auto name = data->find("Event");
  if (name == data->end() || !name->is_string()) {
    return refuse(ExCode::RemoteObjectMissing, "JUP event has no event name",
                  name == data->end() ? std::string("the event has no \"Event\"")
                                      : std::string("\"Event\" is ") + name->type_name() + ", not a string");
  }
  const auto id = data->find("RequestId");
  // A missing id is accepted and becomes an empty one, but a null id is refused, unlike a null
  // "Data".
  if (id != data->end() && !id->is_string()) {
    return refuse(ExCode::RemoteObjectMissing, "JUP event has a request id that is not a string",
                  std::string("\"RequestId\" is ") + id->type_name() + ", not a string");
  }
  // Checked whole before anything is moved out.
  nlohmann::json payload = nlohmann::json::object();
  if (found != data->end() && !found->is_null()) {
    // Moving the value leaves its entry in the object, so the name and id iterators found earlier
    // stay valid.
    payload = std::move(*found);
  }
  std::string requestId;
  if (id != data->end()) {
    requestId = std::move(id->get_ref<std::string&>());
  }
  return DispatcherEvent(std::move(name->get_ref<std::string&>()), std::move(requestId), std::move(payload),
                         DispatcherEvent::kSourceEndpoint, true);
}

// Takes the envelope by value because reading it moves its contents out.
DispatcherEvent ParseEnvelope(nlohmann::json envelope) {
  EnvelopeRefusal refusal;
  std::optional<DispatcherEvent> event = ReadEnvelope(envelope, refusal);
  if (!event) {
    ZEL_THROW(refusal.code, refusal.message);
  }
  return std::move(*event);
}

nlohmann::json MachineAgentId(const Configuration& configuration) {
  nlohmann::json id;
  configuration.ReadBootstrapConfig([&id](const BootstrapConfig& bootstrap) {
    if (bootstrap.mApiVersion == 2) {
      id = bootstrap.mAgentIdV2;
    } else {
      id = bootstrap.mAgentId;
    }
  });
  return id;
}

nlohmann::json MakeOutboundEvent(const DispatcherEvent& event, const nlohmann::json& machineAgentId) {
  nlohmann::json outbound = nlohmann::json::object();
  outbound["Event"] = event.GetName();
  // An event without a request id carries no "RequestId" key at all, rather than an empty string.
  if (!event.GetRequestId().empty()) {
    outbound["RequestId"] = event.GetRequestId();
  }
  outbound["Succeeded"] = event.GetSucceeded();
  outbound["MachineAgentId"] = machineAgentId;
  // A payload that is not an object, null for instance, goes out as {}, so the receiver finds an
  // object here.
  outbound["Data"] = event.GetPayload().is_object() ? event.GetPayload() : nlohmann::json::object();
  return outbound;
}

JupClientMode::Type ModeFromText(const std::string& text) {
  if (text == "RealTime") {
    return JupClientMode::RealTime;
  }
  if (text == "Active") {
    return JupClientMode::Active;
  }
  // Idle is the lowest mode, so unknown text can never raise a schedule; it only renews the
  // current mode.
  return JupClientMode::Idle;
}

void ReadPace(const boost::property_tree::ptree& section, JupClientStatus& status) {
  struct Entry {
    const char* key;
    JupClientMode::Type mode;
    bool interval;
  };
  static constexpr Entry kEntries[] = {
      {"Interval.Idle", JupClientMode::Idle, true},         {"Timeout.Idle", JupClientMode::Idle, false},
      {"Interval.Active", JupClientMode::Active, true},     {"Timeout.Active", JupClientMode::Active, false},
      {"Interval.RealTime", JupClientMode::RealTime, true}, {"Timeout.RealTime", JupClientMode::RealTime, false},
  };
  for (const Entry& entry : kEntries) {
    // Throws when the key is missing or its value is not an integer, with the earlier entries
    // already stored. The dots in the keys are path separators: "Interval.Idle" is Idle inside
    // Interval.
    const int milliseconds = section.get<int>(entry.key);
    if (entry.interval) {
      status.SetInterval(entry.mode, milliseconds);
    } else {
      status.SetTimeout(entry.mode, milliseconds);
    }
  }
}

void ReadPace(const boost::property_tree::ptree& section, JupClientSchedule& schedule) {
  // All six values change under one hold of the schedule's lock. The edit runs before UpdateStatus
  // returns, so capturing the section by reference is enough.
  schedule.UpdateStatus([&section](JupClientStatus& status) { ReadPace(section, status); });
}

void CheckDocument(const boost::property_tree::ptree& document) {
  namespace pt = boost::property_tree;
  const std::string block = "SystemPreferences.Jup";
  const boost::optional<const pt::ptree&> jup = document.get_child_optional(block);
  if (!jup) {
    ZEL_THROW(ExCode::MalformedData, block + " is missing or empty");
  }
  for (const char* key : {"HostName", "Channel"}) {
    const boost::optional<std::string> value = jup->get_optional<std::string>(key);
    if (!value || value->empty()) {
      ZEL_THROW(ExCode::MalformedData, block + "." + key + " is missing or empty");
    }
  }
  // Every poll and post is built from these two: a host no request can be built for, or a channel that would name
  // another path than its own, would fail each of them until another document came.
  const std::string host = jup->get<std::string>("HostName");
  if (!IsValidHostName(host)) {
    ZEL_THROW(ExCode::MalformedData, block + ".HostName is not a host name or host:port {host_name=" + host + "}");
  }
  const std::string channel = jup->get<std::string>("Channel");
  // The casts inside matter: the character tests are undefined for negative values other than EOF,
  // which a plain char can hold.
  const bool unusable = std::any_of(channel.begin(), channel.end(), [](char c) {
    return c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) != 0 ||
           std::iscntrl(static_cast<unsigned char>(c)) != 0;
  });
  if (unusable) {
    ZEL_THROW(ExCode::MalformedData,
              block + ".Channel holds \"?\", \"#\", white space or a control character {channel=" + channel + "}");
  }
  for (const char* table : {"Polling", "Heartbeat"}) {
    const boost::optional<const pt::ptree&> section = jup->get_child_optional(table);
    try {
      JupClientStatus scratch;
      // A missing table is read as an empty one, so its first key, "Interval.Idle", fails and is
      // reported by the same handler as a bad value.
      ReadPace(section ? *section : pt::ptree(), scratch);
    } catch (const pt::ptree_error& e) {
      ZEL_THROW(ExCode::MalformedData, block + "." + table + " cannot be read: " + e.what());
    }
  }
}

}  // namespace zel::jup
