#pragma once

// What the agent's event-endpoint policies share: the channel tables, the inbound envelope, the outbound event,
// the agent's identity in both, the mode texts of "ActivateAccount" and the pace tables of the configuration.
//
// Inbound envelope (one element of a poll's "events" array), as the endpoint sends it:
//   {"id": <n>, "data": {"Event": "<channel>", "RequestId": "<text>" (optional), "Data": {...} or null (optional)}}
// Outbound event, as the agent posts it (keys sorted):
//   {"Data": {...}, "Event": "<channel>", "MachineAgentId": <id>, "RequestId": "<text>" (only when not empty),
//    "Succeeded": true|false}
//
// Only the command channels may be named by an inbound event: an event that came from outside must never pose as
// one of the agent's own states, progress reports or answers (which the account service and the endpoint are
// told about), nor reach a channel that no command listens on.
//
// Threads: any; nothing here keeps state.

#include "agent/JupClientStatus.h"
#include "foundation/ExCode.h"
#include "tasks/DispatcherEvent.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zel {

class Configuration;
class JupClientSchedule;

namespace jup {

// The 29 channels whose local events are posted to the endpoint, in the order of subscription.
const std::vector<std::string>& ForwardedChannels();
// The channels an inbound event may name: the remote commands, "ActivateAccount" and "ConfigurationChanged".
const std::vector<std::string>& CommandChannels();
bool IsCommandChannel(const std::string& name);

// Why an envelope carries no event: the error code and message ParseEnvelope throws, and the reason in words that
// quote nothing of the envelope (type names only).
struct EnvelopeRefusal {
  ExCode::Type code = ExCode::MalformedData;
  std::string message;
  std::string reason;
};

// The event an envelope carries, marked as received from the endpoint and successful. Its payload, name and request
// id are moved out of the envelope, never copied (a payload may hold millions of values). On a fault nothing is
// thrown nor logged (one answer may carry a million such envelopes, and the caller tells them in a bounded number
// of lines): the refusal is filled and the result is empty. The faults, in the order they are looked for:
//   5007 "Event does not have an JUP envelope object"       the envelope is not an object
//   5007 "JUP envelope does not have a data object"        "data" is missing or not an object
//   5007 "Could not parse event. <reason>"                  "Data" is neither an object nor null
//   2001 "JUP event has no event name"                      "Event" missing or not a string
//   2001 "JUP event has a request id that is not a string"  "RequestId" not a string
std::optional<DispatcherEvent> ReadEnvelope(nlohmann::json& envelope, EnvelopeRefusal& refusal);
// The same, a fault thrown as a zel::Exception of the refusal's code and message.
DispatcherEvent ParseEnvelope(nlohmann::json envelope);

// The agent's id as both kinds of event carry it: "AgentIdV2" (a string) when the bootstrap settings' "ApiVersion"
// is 2, else "AgentId" (a number). Asserts a loaded bootstrap file (9001).
nlohmann::json MachineAgentId(const Configuration& configuration);

// The outbound form of a local event.
nlohmann::json MakeOutboundEvent(const DispatcherEvent& event, const nlohmann::json& machineAgentId);

// "RealTime" and "Active" (exact, case-sensitive); any other text is Idle.
JupClientMode::Type ModeFromText(const std::string& text);

// Reads "Interval.Idle", "Timeout.Idle", "Interval.Active", "Timeout.Active", "Interval.RealTime" and
// "Timeout.RealTime" from the section, in this order, as ints (milliseconds), each stored in the status (the
// schedule's, under its lock) right after it is read. A missing key or one that is not an int throws the property
// tree's exception; the values read before it stay stored.
void ReadPace(const boost::property_tree::ptree& section, JupClientStatus& status);
void ReadPace(const boost::property_tree::ptree& section, JupClientSchedule& schedule);

// The check a configuration document passes before it replaces the one in force (Configuration::DocumentCheck):
// everything the event-endpoint policies read from it unconditionally, at every load and every poll, is there:
// "SystemPreferences.Jup" with a non-empty text "HostName" that a request can be built for (IsValidHostName: no
// scheme, path or blank) and "Channel" without "?", "#", white space or a control character ("/" separates its
// segments), and the six pace values of "Polling" and of "Heartbeat" (ReadPace). A document without one would leave
// the agent deaf to the endpoint until the next load. Throws zel::Exception 5007 naming the first path found
// missing or unusable:
//   "SystemPreferences.Jup.<key> is missing or empty"      HostName, Channel (and the block itself)
//   "SystemPreferences.Jup.HostName is not a host name or host:port {host_name=<value>}"
//   "SystemPreferences.Jup.Channel holds "?", "#", white space or a control character {channel=<value>}"
//   "SystemPreferences.Jup.<table> cannot be read: <reason>" Polling, Heartbeat
void CheckDocument(const boost::property_tree::ptree& document);

}  // namespace jup
}  // namespace zel
