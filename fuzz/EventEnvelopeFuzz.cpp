// A poll's answer from the event endpoint on arbitrary bytes, as the agent takes it in: the answer's frame walked and
// its ids read from the text (up to any break), its events read one at a time (those nested too deep, longer than
// allowed, too costly once read or refused by the JSON reader dropped), each envelope's event, the payload as it is
// logged (redacted and cut as it is written), and what a remote command reads from its payload (identifiers, the
// volume source through the views of the restore and cleanup commands and of the backup browser, with their 64 KiB
// refusal). Nothing may crash or hang, and nothing may be inconsistent: an answer that the JSON reader takes whole is
// walked without a break and read element for element as the reader reads it; the id the walk reads from an event's
// text, which moves the last-known id before the event is read, is the reader's (the last of them, and an event is out
// of order exactly when an id after it is not above its own); an event that is not refused nests
// within the bound and keeps its "id"; the limits refuse only what they should; a logged payload is the cut text of
// the redacted copy and fits a log line; the two volume views read a source alike. Any exception but the refusals the
// agent expects aborts: in the agent it would fail every poll.
#include "agent/JupEvents.h"
#include "commands/BrowseBackupCommand.h"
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The longest line RedactedPayloadText may give: the cut text and the count of what was left out.
constexpr std::size_t kLongestLoggedPayload = zel::kMaxLoggedOutsideBytes + 64;
// Limits small enough for the inputs of a fuzzer to reach them.
constexpr zel::JupClient::EventLimits kSmallLimits{512, 16 * 1024};

const zel::Path& FuzzCache() {
  static const zel::Path cache(std::string("/nonexistent/stowagent-fuzz-cache"));
  return cache;
}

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

// The bytes of the text a volume view writes of the source's members before its property tree reads it.
std::size_t VolumeViewTextBytes(const nlohmann::json& source, bool asciiOnly) {
  std::size_t bytes = 2;
  bool first = true;
  for (const char* name : {"BackupVaultId", "DataServicesDomain", "EncryptionEnabled", "NetworkDrives", "Uri"}) {
    if (const auto member = source.find(name); member != source.end()) {
      bytes += (first ? 3 : 4) + std::string(name).size() +
               member->dump(-1, ' ', asciiOnly, nlohmann::json::error_handler_t::replace).size();
      first = false;
    }
  }
  return bytes;
}

bool IsTooLongRefusal(const zel::Exception& error) {
  return error.GetOriginatingErrorCode() == zel::ExCode::MalformedData &&
         error.GetOriginatingDescription().rfind("The request's volume source is too long to read", 0) == 0;
}

// What a view gives of a volume; empty when a getter refuses (both views' getters must refuse alike).
std::optional<std::vector<std::string>> ViewValues(const zel::VolumeConfig& volume) {
  try {
    return std::vector<std::string>{volume.GetUri(), volume.IsEncryptionEnabled() ? "true" : "false",
                                    volume.GetNetworkDrives(), volume.GetBackupVaultId(),
                                    volume.GetDataServicesDomain()};
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const zel::Exception&) {
  }
  return std::nullopt;
}

// A view's refusal of a source: the 64 KiB one exactly when the text it writes of the members is longer.
void CheckViewRefusal(const zel::Exception& error, const nlohmann::json& source, bool asciiOnly, const char* what) {
  if (IsTooLongRefusal(error) != (VolumeViewTextBytes(source, asciiOnly) > zel::kMaxVolumeViewTextBytes)) {
    Inconsistent(what);
  }
}

// The volume source as the restore and cleanup commands read it (the backup manager's view) and as the backup
// browser reads it: the same members, each view refusing past 64 KiB of the text it writes of them, and a source
// both read gives the same volume.
void ReadVolumeSource(const nlohmann::json& payload) {
  const auto source = payload.find("VolumeSource");
  if (source == payload.end()) {
    return;
  }
  std::optional<std::optional<std::vector<std::string>>> managerView;
  try {
    std::istringstream in(zel::BackupManager::VolumeViewText(payload));
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    managerView = ViewValues(zel::VolumeConfig(FuzzCache(), tree));
  } catch (const nlohmann::json::exception&) {
    if (source->is_object()) {
      Inconsistent("the manager's view refused an object with a JSON error");
    }
  } catch (const zel::Exception& error) {
    CheckViewRefusal(error, *source, true, "the manager's view refused a source within 64 KiB, or read one beyond");
  } catch (const boost::property_tree::ptree_error&) {
    // The property tree's reader refused the text written of the members: the command refuses the request.
  }
  if (!source->is_object()) {
    return;
  }
  std::optional<std::optional<std::vector<std::string>>> browserView;
  try {
    const std::string text = zel::BrowsedVolumeViewText(*source);
    if (text.size() > zel::kMaxVolumeViewTextBytes) {
      Inconsistent("the browser's view text is longer than 64 KiB");
    }
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    browserView = ViewValues(zel::VolumeConfig(FuzzCache(), tree));
  } catch (const zel::Exception& error) {
    CheckViewRefusal(error, *source, false, "the browser's view refused a source within 64 KiB, or read one beyond");
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const nlohmann::json::exception&) {
    Inconsistent("the browser's view could not write a member it read");
  }
  if (managerView && browserView && *managerView != *browserView) {
    Inconsistent("the manager's and the browser's views read one volume source differently");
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
  ReadVolumeSource(payload);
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

std::optional<std::uint64_t> ReaderId(const nlohmann::json& value) {
  const auto id = value.is_object() ? value.find("id") : value.end();
  if (id == value.end() || !id->is_number_unsigned()) {
    return std::nullopt;
  }
  return id->get<std::uint64_t>();
}

// An event read alone against the same element read in the whole answer: the same but for "id", of which the whole
// reader keeps the last and the client the first (a second "id" comes from a sender's text).
bool SameButTheId(const nlohmann::json& alone, const nlohmann::json& inWhole) {
  if (!alone.is_object() || !inWhole.is_object()) {
    return alone == inWhole;
  }
  nlohmann::json a = alone;
  nlohmann::json b = inWhole;
  a.erase("id");
  b.erase("id");
  return a == b && alone.contains("id") == inWhole.contains("id");
}

void CheckAnswer(const std::string& body, const zel::JupClient::AnswerOutline& outline,
                 const std::vector<zel::JupClient::AnswerEvent>& answer) {
  const std::optional<nlohmann::json> whole = ReadWhole(body);
  if (whole && !outline.breakReason.empty()) {
    Inconsistent("an answer the JSON reader takes whole was found broken");
  }
  if (outline.brokenElement && outline.breakReason.empty()) {
    Inconsistent("a broken element without a break");
  }
  if (outline.cutShort &&
      (!outline.brokenElement || (outline.breakReason != "a string of an event does not end" &&
                                  outline.breakReason != "an array or object of an event does not end"))) {
    Inconsistent("an answer taken as cut short where no event runs into the end of the text");
  }
  // Where the search for a broken event's id compares answers up to: within the text, at a closing bracket.
  if (!outline.breakReason.empty() &&
      (outline.eventsEnd <= outline.events || outline.eventsEnd > body.size() ||
       (outline.eventsEnd < body.size() && body[outline.eventsEnd] != ']' && body[outline.eventsEnd] != '}'))) {
    Inconsistent("the events of a broken answer end elsewhere than at a closing bracket or the end of the text");
  }
  if (answer.size() != outline.elements) {
    Inconsistent("the events read are not those the walk found");
  }
  if (whole && (*whole)["events"].size() != answer.size()) {
    Inconsistent("the events read one by one are not those of the answer read whole");
  }
  // The ids the walk read from the text, which move the last-known id before anything is read, are the reader's, and
  // the broken element's unless the answer was cut short after elements with ids; the largest of those in order is
  // the last, and an event is out of order exactly when an id after it is not above its own.
  const bool brokenCounts = outline.brokenId && !outline.cutShort;
  bool anyId = brokenCounts;
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> lowestAfter;
  if (brokenCounts) {
    last = *outline.brokenId;
    lowestAfter = *outline.brokenId;
  }
  std::size_t covered = 0;
  for (std::size_t i = answer.size(); i-- > 0;) {
    const zel::JupClient::AnswerEvent& event = answer[i];
    const bool outOfOrder = event.id && lowestAfter && *event.id >= *lowestAfter;
    if (outOfOrder != event.outOfOrder.has_value() || (outOfOrder && *event.outOfOrder != *lowestAfter)) {
      Inconsistent("an event was taken as out of order where an id after it is above its own, or not where none is");
    }
    if (event.id) {
      lowestAfter = std::min(lowestAfter.value_or(*event.id), *event.id);
      last = last ? last : event.id;
      anyId = true;
      covered = std::max(covered, i + 1);
    }
  }
  const std::uint64_t largest = last.value_or(0);
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const zel::JupClient::AnswerEvent& event = answer[i];
    if (event.id != zel::JupClient::EventIdFromText(event.text)) {
      Inconsistent("an event's id differs from the id its text gives");
    }
    if (event.depth != 0 && (event.depth <= zel::kMaxJsonDepth || event.refusal.empty())) {
      Inconsistent("an event refused as too deep is within the bound");
    }
    if (event.tooLarge != (event.text.size() > zel::JupClient::kMaxEventTextBytes)) {
      Inconsistent("an event refused as too long is within the limit, or one beyond it was read");
    }
    if (event.twoIds && (event.refusal.empty() || event.id)) {
      Inconsistent("an event with two ids after another member was taken, or lent an id");
    }
    if (!event.refusal.empty()) {
      // The reader takes an element with two "id" members whole; the client cannot tell which is the endpoint's.
      if (!event.value.is_null() || (whole && !event.twoIds)) {
        Inconsistent("a refused event was read, or is one the reader takes in the whole answer");
      }
      continue;
    }
    if (whole && !SameButTheId(event.value, (*whole)["events"][i])) {
      Inconsistent("an event read alone differs from the same event read in the whole answer");
    }
    if (ReaderId(event.value) != event.id) {
      Inconsistent("the id of an event read differs from its \"id\"");
    }
    if (zel::MeasureJsonDepth(event.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + 2 >
        zel::kMaxJsonDepth) {
      Inconsistent("an event that is not refused nests deeper than the bound");
    }
  }
  if (anyId != outline.largestId.has_value() || (anyId && largest != *outline.largestId) ||
      (brokenCounts ? answer.size() : covered) != outline.covered) {
    Inconsistent("the walk's ids are not those of the events read");
  }
  if (outline.cutShort && !std::any_of(answer.begin(), answer.end(), [](const auto& event) { return event.id; })) {
    Inconsistent("an answer taken as cut short without an event with an id before the cut");
  }
}

// The same events read with small limits: only the limits' refusals differ, each where it should.
void CheckLimits(const std::string& body, const zel::JupClient::AnswerOutline& outline,
                 const std::vector<zel::JupClient::AnswerEvent>& answer) {
  std::size_t i = 0;
  zel::JupClient::ReadAnswerEvents(body, outline, kSmallLimits, [&](zel::JupClient::AnswerEvent& small) {
    const zel::JupClient::AnswerEvent& event = answer.at(i++);
    if (small.id != event.id || small.text != event.text) {
      Inconsistent("the limits changed an event's text or id");
    }
    if (small.tooLarge != (small.text.size() > kSmallLimits.textBytes)) {
      Inconsistent("an event refused as too long is within the small limit, or one beyond it was read");
    }
    if (small.refusal.empty() && (!event.refusal.empty() || small.value != event.value)) {
      Inconsistent("an event read within the small limits differs from the event read within the real ones");
    }
    const bool costly = small.refusal.rfind("it would take more than ", 0) == 0;
    if (costly && small.text.size() > kSmallLimits.textBytes) {
      Inconsistent("an event longer than the small limit was read to its cost");
    }
  });
}

// The same text taken as the first part of a longer answer, cut at the client's limit: the same walk but for an
// element that reaches the cut, which counts only when it closes an object, an array or a string there; a break at the
// cut is the limit's; the events are read from it as they are from the whole (outline: the walk of the text as an
// answer of its own, none when that was refused for its frame).
void CheckCut(const std::string& body, const std::optional<zel::JupClient::AnswerOutline>& outline,
              const std::vector<zel::JupClient::AnswerEvent>& answer) {
  zel::JupClient::AnswerOutline cut;
  try {
    cut = zel::JupClient::OutlineAnswer(body, true);
  } catch (const zel::JupClient::MalformedAnswer&) {
    if (outline) {
      Inconsistent("the first part of an answer was refused for a frame its walk as a whole took");
    }
    return;
  }
  if (!outline) {
    Inconsistent("the first part of an answer was taken where its walk as a whole refused its frame");
  }
  // The last event walked whole reaches the cut when only blanks follow it.
  bool lastIsCut = false;
  if (!answer.empty()) {
    const std::string_view last = answer.back().text;
    const std::size_t end = static_cast<std::size_t>(last.data() - body.data()) + last.size();
    lastIsCut = body.find_first_not_of(" \t\r\n", end) == std::string::npos &&
                (last.empty() || std::string_view("}]\"").find(last.back()) == std::string_view::npos);
  }
  if (cut.elements != outline->elements - (lastIsCut ? 1 : 0)) {
    Inconsistent("the first part of an answer was walked to other events than the answer as a whole");
  }
  if ((cut.atLimit && cut.breakReason.empty()) || (cut.cutShort && !cut.largestId) ||
      (cut.cutShort && !cut.brokenElement)) {
    Inconsistent("the first part of an answer was taken as cut where nothing runs into the cut");
  }
  if (outline->breakReason.empty() && !cut.breakReason.empty()) {
    Inconsistent("the first part of an answer broke where its walk as a whole did not");
  }
  std::size_t i = 0;
  zel::JupClient::ReadAnswerEvents(body, cut, kSmallLimits, [&](zel::JupClient::AnswerEvent& event) {
    if (event.text != answer.at(i++).text) {
      Inconsistent("an event of the first part of an answer differs from the same event of the whole");
    }
  });
}

// ReadEnvelope and ParseEnvelope agree: the same event, or the same refusal.
void CheckEnvelope(const nlohmann::json& value, const std::optional<zel::DispatcherEvent>& read,
                   const zel::jup::EnvelopeRefusal& refusal) {
  try {
    const zel::DispatcherEvent thrown = zel::jup::ParseEnvelope(value);
    if (!read || thrown.GetName() != read->GetName() || thrown.GetRequestId() != read->GetRequestId() ||
        thrown.GetPayload() != read->GetPayload()) {
      Inconsistent("ParseEnvelope took an envelope ReadEnvelope refused, or read it otherwise");
    }
  } catch (const zel::Exception& error) {
    if (read || error.GetOriginatingErrorCode() != refusal.code ||
        error.GetOriginatingDescription() != refusal.message) {
      Inconsistent("ParseEnvelope refused an envelope otherwise than ReadEnvelope");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    std::vector<zel::JupClient::AnswerEvent> answer;
    zel::JupClient::AnswerOutline outline;
    try {
      outline = zel::JupClient::ParseAnswer(
          body, [&answer](zel::JupClient::AnswerEvent& event) { answer.push_back(std::move(event)); });
    } catch (const zel::JupClient::MalformedAnswer&) {
      if (!answer.empty()) {
        Inconsistent("an answer refused for its frame handed events on");
      }
      if (ReadWhole(body)) {
        Inconsistent("an answer the JSON reader takes whole was refused");
      }
      CheckCut(body, std::nullopt, answer);
      return 0;
    }
    CheckAnswer(body, outline, answer);
    CheckLimits(body, outline, answer);
    CheckCut(body, outline, answer);
    for (zel::JupClient::AnswerEvent& read : answer) {
      if (!read.refusal.empty()) {
        continue;
      }
      CheckLogged(read.value);
      const nlohmann::json copy = read.value;
      zel::jup::EnvelopeRefusal refusal;
      std::optional<zel::DispatcherEvent> event = zel::jup::ReadEnvelope(read.value, refusal);
      CheckEnvelope(copy, event, refusal);
      if (!event) {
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
