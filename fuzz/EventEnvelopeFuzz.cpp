// A poll's answer from the event endpoint on arbitrary bytes, as the agent takes it in: the answer read event by
// event (those nested too deep or refused by the JSON reader dropped), each envelope's event, the payload as it is
// logged (redacted and cut as it is written), and what a remote command reads from its payload (identifiers, the
// volume source through the property tree's reader). Nothing may crash or hang, and nothing may be inconsistent:
// an answer that the JSON reader takes whole is read element for element as the reader reads it; an event that is
// not refused nests within the bound and keeps its "id"; a logged payload is the cut text of the redacted copy and
// fits a log line. Any exception but the refusals the agent expects aborts: in the agent it would fail every poll.
#include "agent/JupEvents.h"
#include "config/VolumeConfig.h"
#include "foundation/Exception.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/Path.h"
#include "jobs/BackupManager.h"
#include "services/JupClient.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/PayloadRedaction.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The longest line RedactedPayloadText may give: the cut text and the count of what was left out.
constexpr std::size_t kLongestLoggedPayload = zel::kMaxLoggedOutsideBytes + 64;

[[noreturn]] void Inconsistent(const char* what) {
  std::fprintf(stderr, "inconsistent: %s\n", what);
  std::abort();
}

void CheckLogged(const nlohmann::json& value) {
  const std::string text = zel::RedactedPayloadText(value);
  if (text.size() > kLongestLoggedPayload) {
    Inconsistent("a logged payload is longer than a log line's share");
  }
  // What is written as it goes must be what the redacted copy gives when written whole and cut.
  if (text !=
      zel::CutForLog(zel::RedactedPayload(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    Inconsistent("the logged payload differs from the redacted copy's cut text");
  }
}

void ReadCommand(const nlohmann::json& payload) {
  for (const char* key : {"BackupId", "RestoreId", "CleanupId", "SnapshotId"}) {
    try {
      static_cast<void>(zel::BackupManager::GetStringOrInteger(payload, key));
    } catch (const nlohmann::json::exception&) {
    } catch (const zel::Exception&) {
    }
  }
  try {
    static_cast<void>(zel::BackupManager::GetConfigurationId(payload, "BackupConfigurationId"));
  } catch (const nlohmann::json::exception&) {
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
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const zel::Exception&) {
  }
}

// The answer as the JSON reader takes it whole, when it does and nests within the bound (its comparison recurses).
std::optional<nlohmann::json> ReadWhole(const std::string& body) {
  if (zel::MeasureJsonDepth(body) > zel::kMaxJsonDepth) {
    return std::nullopt;
  }
  nlohmann::json whole = nlohmann::json::parse(body, nullptr, false);
  if (!whole.is_object() || !whole.contains("events") || !whole["events"].is_array()) {
    return std::nullopt;
  }
  return whole;
}

void CheckAnswer(const std::string& body, const std::vector<zel::JupClient::AnswerEvent>& answer) {
  const std::optional<nlohmann::json> whole = ReadWhole(body);
  if (whole && (*whole)["events"].size() != answer.size()) {
    Inconsistent("the events read one by one are not those of the answer read whole");
  }
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const zel::JupClient::AnswerEvent& event = answer[i];
    if (event.depth != 0 && (event.depth <= zel::kMaxJsonDepth || event.refusal.empty())) {
      Inconsistent("an event refused as too deep is within the bound");
    }
    if (!event.refusal.empty()) {
      if (!event.value.is_null() || whole) {
        Inconsistent("a refused event was read, or is one the reader takes in the whole answer");
      }
      continue;
    }
    if (whole && event.value != (*whole)["events"][i]) {
      Inconsistent("an event read alone differs from the same event read in the whole answer");
    }
    const auto id = event.value.is_object() ? event.value.find("id") : event.value.end();
    const bool hasId = id != event.value.end() && id->is_number_unsigned();
    if (hasId != event.id.has_value() || (hasId && id->get<std::uint64_t>() != *event.id)) {
      Inconsistent("the id of an event read differs from its \"id\"");
    }
    if (zel::MeasureJsonDepth(event.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + 2 >
        zel::kMaxJsonDepth) {
      Inconsistent("an event that is not refused nests deeper than the bound");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    std::vector<zel::JupClient::AnswerEvent> answer;
    try {
      zel::JupClient::ParseAnswer(
          body, [&answer](zel::JupClient::AnswerEvent& event) { answer.push_back(std::move(event)); });
    } catch (const zel::JupClient::MalformedAnswer&) {
      if (!answer.empty()) {
        Inconsistent("an answer refused for its frame handed events on");
      }
      if (ReadWhole(body)) {
        Inconsistent("an answer the JSON reader takes whole was refused");
      }
      return 0;
    }
    CheckAnswer(body, answer);
    for (zel::JupClient::AnswerEvent& read : answer) {
      if (!read.refusal.empty()) {
        continue;
      }
      CheckLogged(read.value);
      std::optional<zel::DispatcherEvent> event;
      try {
        event.emplace(zel::jup::ParseEnvelope(std::move(read.value)));
      } catch (const zel::Exception&) {
        continue;
      }
      CheckLogged(event->GetPayload());
      ReadCommand(event->GetPayload());
    }
  } catch (const std::exception& error) {
    // An exception the agent does not expect here (a zel::Exception is a standard exception too).
    std::fprintf(stderr, "unexpected exception: %s\n", error.what());
    std::abort();
  }
  return 0;
}
