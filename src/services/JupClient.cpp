#include "services/JupClient.h"

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/WholeFile.h"
#include "http/HttpClient.h"
#include "os/Environment.h"
#include "services/AccountServicesFrame.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zel {

namespace {

constexpr char kJupVersion[] = "2011-05-01";
// The endpoint's mode header is a constant: the agent's own endpoint mode is never sent.
constexpr char kJupMode[] = "live";
// One blank after "utf-8": the endpoint has always been sent this exact text.
constexpr char kPostContentType[] = "application/json; charset=utf-8 ";

// Compact, non-ASCII as raw UTF-8, and bytes that are not UTF-8 replaced rather than failing the whole text.
std::string WriteCompact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string WriteCompact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The channel as a path: each "/"-separated segment percent-encoded, the separators kept.
std::string EncodeChannel(const std::string& channel) {
  std::string path;
  std::size_t start = 0;
  for (std::size_t slash = channel.find('/'); slash != std::string::npos; slash = channel.find('/', start)) {
    path += account::EncodePathSegment(channel.substr(start, slash - start)) + '/';
    start = slash + 1;
  }
  return path + account::EncodePathSegment(channel.substr(start));
}

// Why an event that was read has no id the client can count.
std::string IdFault(const nlohmann::json& event) {
  if (!event.is_object()) {
    return std::string("the event is ") + event.type_name() + ", not an object";
  }
  const auto id = event.find("id");
  if (id == event.end()) {
    return "the event has no \"id\"";
  }
  return std::string("\"id\" is ") + (id->is_number_integer() ? "negative" : id->type_name()) +
         ", not an unsigned integer";
}

void AddFrame(Exception& e, const char* function, int line) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, function, line, ExCode::Rethrown, std::string()));
}

}  // namespace

JupClient::JupClient() : JupClient(HttpClient::GetInstance(), Configuration::GetInstance()) {}

JupClient::JupClient(HttpClient& client, Configuration& configuration)
    : JupClient(client, configuration, [] { return std::chrono::steady_clock::now(); }) {}

JupClient::JupClient(HttpClient& client, Configuration& configuration, NowFunction now)
    : mClient(client), mConfiguration(configuration), mNow(std::move(now)) {}

JupClient::~JupClient() = default;

void JupClient::Configure(const Path& cacheDirectory, const std::string& host) {
  ZEL_TRACE();
  {
    std::lock_guard<std::mutex> lock(mLock);
    mHost = host;
    mStateFile = cacheDirectory / kStateFileName;
  }
  LoadState();
}

void JupClient::SetHost(std::string host) {
  std::lock_guard<std::mutex> lock(mLock);
  mHost = std::move(host);
}

void JupClient::SetPersistentConnection(bool on) {
  std::string dropHost;
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPersistentConnection && !on) {
      dropHost = mHost;
    }
    mPersistentConnection = on;
  }
  if (!dropHost.empty()) {
    mClient.ClearKeepAliveConnections(dropHost);
  }
}

HttpRequest JupClient::MakeRequest(const std::string& channel, bool get) {
  std::string host;
  bool keepAlive = false;
  {
    std::lock_guard<std::mutex> lock(mLock);
    host = mHost;
    keepAlive = mPersistentConnection;
  }
  bool https = true;
  if (mConfiguration.IsBootstrapped()) {
    mConfiguration.ReadBootstrapConfig([&https](const BootstrapConfig& bootstrap) { https = bootstrap.mHttps; });
  }
  HttpRequest request(host, EncodeChannel(channel), https, keepAlive, true);
  if (get) {
    request.SetHeader("Accept", "application/json");
  } else {
    request.SetHeader("Content-Type", kPostContentType);
  }
  request.SetHeader("X-JUP-Version", kJupVersion);
  request.SetHeader("X-JUP-Mode", kJupMode);
  // The account id changes at run time: read it under the holder's lock (which asserts a loaded bootstrap file).
  CleanString accountId;
  std::uint64_t agentId = 0;
  mConfiguration.ReadBootstrapConfig([&](const BootstrapConfig& bootstrap) {
    accountId = bootstrap.mAccountId.Get();
    agentId = bootstrap.mAgentId;
  });
  request.SetHeader("X-Project-Id", accountId);
  request.SetHeader("X-Agent-Id", std::to_string(agentId));
  return request;
}

void JupClient::SetAuthHeaders(HttpRequest& request) {
  if (!mConfiguration.IsInitialized()) {
    ZEL_LOG_WARN(
        "JUP: Auth token unavailable. Attempting to proceed without authentication. This will only work if the JUP "
        "server is in test mode.");
    return;
  }
  request.SetHeader("X-Auth-Token", mConfiguration.GetAuthToken());
  std::string osName;
  std::string osVersion;
  std::string kernel;
  Environment::GetOsNameAndVersion(Environment::GetOs(), osName, osVersion, kernel);
  request.SetHeader("X-OperatingSystem", osName);
  request.SetHeader("X-OperatingSystemVersion", osVersion);
  request.SetHeader("X-MachineName", Environment::GetComputerName());
  request.SetHeader("X-Architecture", Environment::GetSystemArchitecture());
}

HttpResponse JupClient::FetchEvents(const std::string& channel, std::uint64_t lastKnownId, bool parents,
                                    std::optional<std::size_t> cutAt) {
  ZEL_TRACE();
  HttpRequest request = MakeRequest(channel, true);
  if (cutAt) {
    // An answer longer than that is taken in parts: its first part, whose whole events move the id (GetEvents).
    request.SetTextLimit(*cutAt, true);
  }
  request.SetQueryParameter("last-known-id", std::to_string(lastKnownId));
  if (parents) {
    request.SetQueryParameter("events", "parent");
  }
  SetAuthHeaders(request);
  try {
    HttpResponse response = mClient.GetText(request);
    if (!response.IsSuccess()) {
      const std::string message = (boost::format("JUP: Could not get events. The server returned %1%: %2%") %
                                   response.GetStatusCode() % CutForLog(response.GetBody()))
                                      .str();
      // The poller tells a failed poll, as often as it chooses (a failing endpoint may be asked many times a
      // second); here it is only a DEBUG line.
      ZEL_LOG_DEBUG(message);
      ZEL_THROW(ExCode::RemoteObjectMissing, message);
    }
    return response;
  } catch (Exception& e) {
    ZEL_LOG_DEBUG("\n" << e.GetFullDescription() << "\n");
    AddFrame(e, "zel::JupClient::GetEventsRaw", __LINE__);
    throw;
  }
}

std::string JupClient::GetEventsRaw(const std::string& channel, std::uint64_t lastKnownId, bool parents) {
  // Whole or not at all: the caller cannot tell a first part from an answer that breaks.
  const HttpResponse response = FetchEvents(channel, lastKnownId, parents, std::nullopt);
  return response.GetStatusCode() == 204 ? std::string() : response.GetBody();
}

static_assert(JupClient::kMaxAnswerBytes == HttpRequest::kLargestTextBytes,
              "the client takes at once what the HTTP client's text buffer holds");

void JupClient::SetEventLimits(const EventLimits& limits) {
  std::lock_guard<std::mutex> lock(mLock);
  mLimits = limits;
}

std::vector<nlohmann::json> JupClient::GetEvents(const std::string& channel, bool parents) {
  std::vector<nlohmann::json> events;
  GetEvents(channel, parents, [&events](nlohmann::json& event) { events.push_back(std::move(event)); });
  return events;
}

JupClient::PollOutcome JupClient::GetEvents(const std::string& channel, bool parents, const TakeEvent& take) {
  return GetEvents(channel, parents, TakeReadEvent([&take](nlohmann::json& event, std::size_t) { take(event); }));
}

JupClient::PollOutcome JupClient::GetEvents(const std::string& channel, bool parents, const TakeReadEvent& take) {
  ZEL_TRACE();
  const std::string key = channel + (parents ? kParentsSuffix : kExactSuffix);
  std::uint64_t lastKnownId = 0;
  std::optional<BrokenHead> search;
  EventLimits limits;
  {
    std::lock_guard<std::mutex> lock(mLock);
    lastKnownId = mLastKnownIds.try_emplace(key, 0).first->second;
    if (const auto found = mBrokenHeads.find(key); found != mBrokenHeads.end()) {
      // The id moved by other means (a state file loaded): the search no longer holds.
      if (found->second.start == lastKnownId) {
        search = found->second;
      } else {
        mBrokenHeads.erase(found);
      }
    }
    limits = mLimits;
  }
  // While the id of an event that breaks the answer is looked for, the poll asks from an id past the last known one:
  // further while the answer stays the same, half way back once it does not.
  const bool probing = search && !search->abandoned;
  std::uint64_t asked = lastKnownId;
  if (probing) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    asked = search->over ? search->safe + (*search->over - search->safe) / 2
                         : search->safe + std::min(search->step, kLargest - search->safe);
    ZEL_LOG_DEBUG("JUP: Asking past an event whose text breaks the answer {channel="
                  << channel << ", last-known-id=" << lastKnownId << ", asked=" << asked << "}");
  }

  HttpResponse response;
  std::string_view body;
  AnswerOutline outline;
  try {
    response = FetchEvents(channel, asked, parents, limits.answerBytes);
    if (response.GetStatusCode() != 204) {
      body = response.GetBody();
    }
    if (!body.empty()) {
      outline = OutlineAnswer(body, response.IsCut());
    }
  } catch (Exception& e) {
    ZEL_LOG_DEBUG("\n" << e.GetFullDescription() << "\n");
    AddFrame(e, "zel::JupClient::GetEvents", __LINE__);
    throw;
  } catch (const boost::thread_interrupted&) {
    // Polling must stay cancellable: an interruption is never turned into a malformed answer.
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_DEBUG(e.what());
    ZEL_THROW(ExCode::RemoteObjectMissing, "Malformed JUP event response");
  } catch (...) {
    ZEL_LOG_DEBUG("Anonymous error in JupClient::GetEvents");
    ZEL_THROW(ExCode::RemoteObjectMissing, "Malformed JUP event response");
  }

  // An answer that moves no id though it holds an event: one that breaks it before an id past the one asked with is
  // read (or whose text runs into the break). Asked from a later id, an answer whose events begin with the same
  // text, byte for byte, as far as the brackets of this one's close them, shows that no event lies between (the
  // endpoint answers the events after the id asked from; events that arrive later come after these, and members
  // after "events", such as the endpoint's time, do not count).
  const bool movesId = outline.largestId && *outline.largestId > asked;
  const bool brokenHead = !body.empty() && !outline.breakReason.empty() && !movesId &&
                          (outline.brokenElement || (outline.elements > 0 && !outline.largestId));
  const std::string_view events =
      brokenHead ? body.substr(outline.events, outline.eventsEnd - outline.events) : std::string_view();
  const bool sameHead = search && brokenHead && events.size() >= search->length &&
                        std::hash<std::string_view>()(events.substr(0, search->length)) == search->digest;
  if (probing) {
    std::optional<std::uint64_t> found;  // the id to move the last-known one to
    bool readThis = false;               // found, and this answer is the one asked from it
    if (sameHead) {
      search->safe = asked;
      if (search->over && *search->over == asked + 1) {
        found = search->over;
      } else if (!search->over && asked == std::numeric_limits<std::uint64_t>::max()) {
        // The same answer from every id: this endpoint does not answer by id, and no id can be found. Polling goes
        // on from where it was, at the schedule's pace, until the answer changes.
        search->abandoned = true;
        ZEL_LOG_WARN("JUP: The same answer comes from every id asked; polling on from the last known id {channel="
                     << channel << ", last-known-id=" << lastKnownId << "}");
      } else if (!search->over) {
        search->step = search->step > std::numeric_limits<std::uint64_t>::max() / 2 ? search->step : 2 * search->step;
      }
    } else if (asked == search->safe + 1) {
      // The event it broke at has this id, or none lies between: this answer is the one to read.
      found = asked;
      readThis = true;
    } else {
      search->over = asked;
    }
    if (!found) {
      std::lock_guard<std::mutex> lock(mLock);
      mBrokenHeads[key] = *search;
      return PollOutcome{0, !search->abandoned};
    }
    ZEL_LOG_INFO("JUP: Moving past an event whose text breaks the answer {channel=" << channel << ", id=" << *found
                                                                                    << "}");
    {
      std::lock_guard<std::mutex> lock(mLock);
      mLastKnownIds[key] = *found;
      mBrokenHeads.erase(key);
    }
    search.reset();
    if (!readThis) {
      SaveState();
      return PollOutcome{0, true};
    }
    lastKnownId = *found;
  }
  if (body.empty()) {
    if (probing) {
      SaveState();  // the search found the id: it moved
    }
    return PollOutcome{};
  }

  // Every event up to the last id read counts as fetched, refused or not, and is never asked for again: asked for
  // again, a refused one would be refused at every poll, and the events after it never handled. The id is kept
  // before anything is handed on. It never goes back: an endpoint that answers by id sends none at or below the id
  // asked with, and going back would hand the events after it on again.
  const bool moved = outline.largestId && *outline.largestId > lastKnownId;
  if (moved) {
    {
      std::lock_guard<std::mutex> lock(mLock);
      mLastKnownIds[key] = *outline.largestId;
    }
    ZEL_LOG_TRACE("JUP: last-known id updated {events=" << outline.covered << ", key=" << key
                                                        << ", id=" << *outline.largestId << "}");
  }
  SaveState();

  // One answer may drop a hundred million events: the first ones are told each, the others counted in one line.
  std::size_t dropped = 0;
  const auto tell = [&dropped] { return ++dropped <= kDroppedEventsToldOneByOne; };
  std::vector<std::string> told;  // the lines of the drops, told once the answer is read (TellDroppedEvents)
  const auto line = [&told](const std::ostringstream& text) { told.push_back(text.str()); };
  PollOutcome outcome;
  // The rest of an answer that broke within an event, or that reached the most the client takes at once, comes from
  // the id it moved to. A break after the events leaves nothing more, and an answer that moved no id would come back
  // the same.
  outcome.more = (outline.brokenElement || outline.atLimit) && moved;
  std::size_t index = 0;
  // Of the events read so far, handed on or dropped: the largest id of those not held back for their order.
  std::uint64_t reached = lastKnownId;
  // The caller left (an exception from take): only then does the id go back. Another failure while the answer is
  // read would come again at the same event, and going back would read it again at every poll (memory that runs out
  // while one event is read costs that event alone: ReadAnswerEvents hands it on refused).
  bool callerLeft = false;
  try {
    ReadAnswerEvents(body, outline, limits, [&](AnswerEvent& event) {
      const bool covered = index++ < outline.covered;
      // An endpoint that answers by id sends none at or below the id asked with: such an event was fetched before,
      // and handed on again it would run again at every poll.
      const bool fetchedBefore = event.id && *event.id <= lastKnownId;
      // Out of order, only an id above the one the answer moved to is held back: it would have moved the id past real
      // events. One at or below it (the endpoint's, before a sender's low id spliced after it) is handed on, for the id
      // is past it now and it would never be fetched again.
      const bool later = event.outOfOrder && event.id && (!outline.largestId || *event.id > *outline.largestId);
      reached = event.id && !later ? std::max(reached, *event.id) : reached;
      if (event.refusal.empty() && covered && !fetchedBefore && !later) {
        ++outcome.handedOn;
        try {
          take(event.value, event.readBytes);
        } catch (...) {
          callerLeft = true;
          throw;
        }
        return;
      }
      if (!tell()) {
        return;
      }
      const std::string id = event.id ? std::to_string(*event.id) : std::string("none");
      std::ostringstream text;
      if (later) {
        // The endpoint answers in ascending id order: a sender's text spliced into an event's made this element.
        text << "JUP: Dropping an event whose id is not below the ids after it {channel=" << channel << ", id=" << id
             << ", below=" << *event.outOfOrder << "}";
      } else if (event.refusal.empty() && fetchedBefore) {
        text << "JUP: Dropping an event at or below the id asked with, fetched before {channel=" << channel
             << ", id=" << id << ", last-known-id=" << lastKnownId << "}";
      } else if (event.refusal.empty()) {
        // Nothing tells the endpoint that an event after the last id was handled: it could come back, and run again,
        // at every poll.
        text << "JUP: Dropping an event that no id covers {channel=" << channel << ", reason=" << IdFault(event.value)
             << "}";
      } else if (event.tooLarge) {
        text << "JUP: Dropping an event larger than allowed {channel=" << channel << ", id=" << id
             << ", bytes=" << event.text.size() << ", allowed=" << limits.textBytes << "}";
      } else if (event.depth != 0) {
        text << "JUP: Dropping an event nested too deep {channel=" << channel << ", id=" << id
             << ", depth=" << event.depth << ", allowed=" << kMaxJsonDepth << "}";
      } else {
        text << "JUP: Dropping an event that cannot be read {channel=" << channel << ", id=" << id
             << ", reason=" << event.refusal << "}";
      }
      line(text);
    });
  } catch (...) {
    // The caller left while it had an event (its task interrupted, the agent stopping): the events after it were not
    // handed on, and must come at the next poll. The id goes back to the largest one read up to it, which covers the
    // event the caller had. One without an id of its own shares the id after it, which the caller never had: the id
    // goes back before it, and it comes again with the rest rather than lose the endpoint's commands after it.
    if (callerLeft && moved && reached < *outline.largestId) {
      TakeIdBack(key, channel, *outline.largestId, reached);
    }
    throw;
  }
  if (dropped > kDroppedEventsToldOneByOne) {
    std::ostringstream text;
    text << "JUP: Dropped " << dropped - kDroppedEventsToldOneByOne
         << " more events of the answer, not told one by one {channel=" << channel << "}";
    line(text);
  }
  if (outline.atLimit && !(outline.brokenElement && !outline.cutShort)) {
    // Not a fault of the answer: it holds more than the client takes at once, and the rest comes next.
    ZEL_LOG_INFO("JUP: The answer holds more than the client takes at once; asking for the rest {channel="
                 << channel << ", bytes=" << body.size() << ", events=" << outline.elements
                 << ", last-known-id=" << (moved ? *outline.largestId : lastKnownId) << "}");
  } else if (!outline.breakReason.empty()) {
    std::ostringstream text;
    if (outline.atLimit) {
      // Alone in the first part of the answer, and still not whole: larger than any answer the client takes.
      text << "JUP: Dropping an event longer than an answer may be {channel=" << channel
           << ", id=" << (outline.brokenId ? std::to_string(*outline.brokenId) : std::string("none"))
           << ", allowed=" << limits.answerBytes << "}";
    } else if (outline.cutShort) {
      text << "JUP: The answer breaks off within an event; asking for it again {channel=" << channel
           << ", id=" << (outline.brokenId ? std::to_string(*outline.brokenId) : std::string("none"))
           << ", reason=" << outline.breakReason << "}";
    } else if (outline.brokenElement) {
      text << "JUP: Dropping an event whose text breaks the answer {channel=" << channel
           << ", id=" << (outline.brokenId ? std::to_string(*outline.brokenId) : std::string("none"))
           << ", reason=" << outline.breakReason << "}";
    } else {
      text << "JUP: The rest of the answer breaks after its events {channel=" << channel
           << ", reason=" << outline.breakReason << "}";
    }
    line(text);
  }
  if (!told.empty()) {
    TellDroppedEvents(key, channel, lastKnownId, moved, told);
  }
  const bool givenUp = sameHead && search && search->abandoned;
  if (brokenHead && !givenUp && lastKnownId < std::numeric_limits<std::uint64_t>::max()) {
    // No id moved: the same answer would come back at every poll. The search for the broken event's id starts.
    std::lock_guard<std::mutex> lock(mLock);
    BrokenHead& head = mBrokenHeads[key];
    head = BrokenHead();
    head.start = lastKnownId;
    head.safe = lastKnownId;
    head.length = events.size();
    head.digest = std::hash<std::string_view>()(events);
    outcome.more = true;
  } else if (brokenHead) {
    outcome.more = false;  // given up on: at the schedule's pace
  } else if (search) {
    std::lock_guard<std::mutex> lock(mLock);
    mBrokenHeads.erase(key);  // the answer changed: a search may start again
  }
  return outcome;
}

void JupClient::TakeIdBack(const std::string& key, const std::string& channel, std::uint64_t from, std::uint64_t to) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    std::uint64_t& id = mLastKnownIds[key];
    if (id != from) {
      return;  // moved since (a state file loaded): that id holds
    }
    id = to;
  }
  ZEL_LOG_DEBUG("JUP: The caller left during the answer; the events after it come again {channel="
                << channel << ", last-known-id=" << to << "}");
  // The caller's exception goes on whatever happens here. A failed save leaves the file at the id before: the next
  // poll of this run asks from the id taken back, and the next save writes it, but a restart before that would not
  // fetch the events after it again.
  std::string fault;
  try {
    if (SaveState()) {
      return;
    }
  } catch (const std::exception& e) {
    fault = std::string(", error=") + e.what();
  } catch (...) {
    fault = ", error=unknown";
  }
  ZEL_LOG_WARN("JUP: The last-known id taken back could not be saved; after a restart the events after it are not "
               "fetched again {channel="
               << channel << ", last-known-id=" << to << ", saved=" << from << fault << "}");
}

void JupClient::TellDroppedEvents(const std::string& key, const std::string& channel, std::uint64_t askedId,
                                  bool idMoved, const std::vector<std::string>& lines) {
  // At most kDroppedEventsToldOneByOne + 1 short lines (they quote nothing of the answer): kept and compared whole.
  std::string joined;
  for (const std::string& text : lines) {
    joined += text;
    joined += '\n';
  }
  const std::chrono::steady_clock::time_point now = mNow();
  bool quiet = false;
  std::uint64_t untold = 0;
  {
    std::lock_guard<std::mutex> lock(mLock);
    const auto last = mToldDrops.find(key);
    const bool same = last != mToldDrops.end() && last->second.askedId == askedId && last->second.lines == joined;
    if (same && !idMoved && now - last->second.toldAt < kDropsQuietTime) {
      ++last->second.untold;
      quiet = true;
    } else {
      untold = same ? last->second.untold : 0;
      if (idMoved) {
        // The next poll asks from another id: whatever it drops is news.
        mToldDrops.erase(key);
      } else {
        mToldDrops[key] = ToldDrops{askedId, std::move(joined), now, 0};
      }
    }
  }
  if (quiet) {
    for (const std::string& text : lines) {
      ZEL_LOG_DEBUG(text);
    }
    return;
  }
  if (untold > 0) {
    ZEL_LOG_WARN("JUP: The same events were dropped by " << untold << " more polls since they were last told {channel="
                                                         << channel << ", last-known-id=" << askedId << "}");
  }
  for (const std::string& text : lines) {
    ZEL_LOG_WARN(text);
  }
}

bool JupClient::SaveState() {
  std::lock_guard<std::mutex> fileLock(mFileLock);
  IdTable table;
  Path file;
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSavedIds && *mSavedIds == mLastKnownIds) {
      return true;  // the file holds the table already: polling in real time must not rewrite it every time
    }
    table = mLastKnownIds;
    file = mStateFile;
  }
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, id] : table) {
    document[key] = id;
  }
  if (!WriteWholeFile(WriteCompact(document), file, true)) {
    ZEL_LOG_WARN("Could not persist last known event IDs to: " << file.ToString());
    return false;
  }
  std::lock_guard<std::mutex> lock(mLock);
  mSavedIds = std::move(table);
  return true;
}

void JupClient::LoadState() {
  std::lock_guard<std::mutex> fileLock(mFileLock);
  Path file;
  {
    std::lock_guard<std::mutex> lock(mLock);
    file = mStateFile;
    mSavedIds.reset();  // unknown until the file is read whole
  }
  std::string text;
  if (!ReadWholeFile(file, text)) {
    ZEL_LOG_INFO("State file not found: " << file.ToString());
    return;
  }
  nlohmann::json document(nlohmann::json::value_t::discarded);
  std::string fault;
  try {
    CheckJsonDepth(text, "the event state file");
    document = nlohmann::json::parse(text, nullptr, false);
  } catch (const Exception& e) {
    fault = ": " + e.GetDescription();
  }
  if (document.is_discarded()) {
    ZEL_LOG_WARN("Could not parse last known event IDs from: " << file.ToString() << fault);
    return;
  }
  try {
    if (!document.is_object()) {
      throw std::invalid_argument("the state file does not hold a JSON object");
    }
    IdTable fromFile;
    for (const auto& [key, value] : document.items()) {
      if (!value.is_number_unsigned()) {
        throw std::invalid_argument("last known event ID of \"" + key + "\" is not an unsigned integer");
      }
      const auto id = value.get<std::uint64_t>();
      fromFile[key] = id;
      std::lock_guard<std::mutex> lock(mLock);
      // A save that failed leaves an older file behind; it must not take the table back to ids already handled.
      std::uint64_t& held = mLastKnownIds[key];
      held = std::max(held, id);
    }
    std::lock_guard<std::mutex> lock(mLock);
    mSavedIds = std::move(fromFile);
  }
  ZEL_CATCH_AND_LOG()
}

void JupClient::PostEventRaw(const std::string& body, const std::string& channel) {
  ZEL_TRACE();
  HttpRequest request = MakeRequest(channel, false);
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_object()) {
    if (const auto event = document.find("Event");
        event != document.end() && event->is_string() && !event->get_ref<const std::string&>().empty()) {
      request.SetHeader("X-Event-Type", event->get<std::string>());
    }
  }
  SetAuthHeaders(request);
  try {
    const HttpResponse response = mClient.PostText(request, body);
    if (!response.IsSuccess()) {
      const std::string message = (boost::format("JUP: Could not post an event. The server returned %1%: %2%") %
                                   response.GetStatusCode() % CutForLog(response.GetBody()))
                                      .str();
      ZEL_LOG_INFO(message);
      ZEL_THROW(ExCode::RemoteObjectMissing, message);
    }
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddFrame(e, "zel::JupClient::PostEventRaw", __LINE__);
    throw;
  }
}

void JupClient::PostEvent(const nlohmann::json& event, const std::string& channel) {
  try {
    PostEventRaw(WriteCompact(event), channel);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddFrame(e, "zel::JupClient::PostEvent", __LINE__);
    throw;
  }
}

void JupClient::PostEvent(const nlohmann::ordered_json& event, const std::string& channel) {
  try {
    PostEventRaw(WriteCompact(event), channel);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddFrame(e, "zel::JupClient::PostEvent", __LINE__);
    throw;
  }
}

std::string JupClient::GetHost() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mHost;
}

Path JupClient::GetStateFile() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mStateFile;
}

JupClient::IdTable JupClient::GetLastKnownIds() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mLastKnownIds;
}

bool JupClient::IsPersistentConnection() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mPersistentConnection;
}

}  // namespace zel
