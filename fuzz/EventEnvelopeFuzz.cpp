// A poll's answer from the event endpoint on arbitrary bytes, as the agent takes it in: the answer's events (those
// nested too deep refused), each envelope's event, the payload as it is logged (redacted and cut), and what a remote
// command reads from its payload (identifiers, the volume source through the property tree's reader). Nothing may
// crash or hang; an event that is not refused nests within the bound, and a logged payload within a log line's.
#include "agent/JupEvents.h"
#include "config/VolumeConfig.h"
#include "foundation/Exception.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/Path.h"
#include "jobs/BackupManager.h"
#include "services/JupClient.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PayloadRedaction.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

namespace {

// The longest line RedactedPayloadText may give: the cut text and the count of what was left out.
constexpr std::size_t kLongestLoggedPayload = zel::kMaxLoggedOutsideBytes + 64;

void CheckLogged(const nlohmann::json& value) {
  if (zel::RedactedPayloadText(value).size() > kLongestLoggedPayload) {
    std::abort();
  }
}

void ReadCommand(const nlohmann::json& payload) {
  for (const char* key : {"BackupId", "RestoreId", "CleanupId", "SnapshotId"}) {
    try {
      static_cast<void>(zel::BackupManager::GetStringOrInteger(payload, key));
    } catch (const std::exception&) {
    }
  }
  try {
    static_cast<void>(zel::BackupManager::GetConfigurationId(payload, "BackupConfigurationId"));
  } catch (const std::exception&) {
  }
  // The volume source as the restore and browse commands read it: written out and read by the property tree.
  const auto source = payload.find("VolumeSource");
  if (source == payload.end() || !source->is_object()) {
    return;
  }
  std::istringstream in(source->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    const zel::VolumeConfig volume(zel::Path("/nonexistent/stowagent-fuzz-cache"), tree);
    static_cast<void>(volume.GetUri());
    static_cast<void>(volume.IsEncryptionEnabled());
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  zel::JupClient::Answer answer;
  try {
    answer = zel::JupClient::ParseAnswer(body);
  } catch (const std::exception&) {
    return 0;
  }
  if (answer.depths.size() != answer.events.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < answer.events.size(); ++i) {
    if (answer.depths[i] != 0) {
      if (answer.depths[i] <= zel::kMaxJsonDepth) {
        std::abort();
      }
      continue;
    }
    const nlohmann::json& envelope = answer.events[i];
    CheckLogged(envelope);
    std::optional<zel::DispatcherEvent> event;
    try {
      event.emplace(zel::jup::ParseEnvelope(envelope));
    } catch (const zel::Exception&) {
      continue;
    }
    CheckLogged(event->GetPayload());
    ReadCommand(event->GetPayload());
  }
  return 0;
}
