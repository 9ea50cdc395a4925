#pragma once

// zel::JupClient: the agent's client of the event endpoint, the remote service it polls for commands and posts
// its states, progress, answers and heartbeats to. It fetches the events of a channel after the last one already
// seen, posts one event to a channel, and remembers the last event id seen per channel in the state file
// "jup-client-state.json" in the agent's cache directory, so that a restart does not run commands again. It reads
// each event of an answer on its own, and of an event nothing but its "id" and the depth to which it nests.
//
// Ownership: the agent owns one client. The event-endpoint policy configures it (at set-up and after every
// configuration load); the polling task calls SetPersistentConnection and GetEvents; the heartbeat and forwarding
// handlers call PostEvent. Requests go through the HTTP client given at construction (the process-wide one by
// default) and read the bootstrap settings and tokens of the configuration holder given likewise.
//
// Threads: every member may be called from any thread. The host, the keep-connection switch, the table of ids and
// the state-file path sit behind mLock; each call copies what it needs under the lock and sends without it, so a
// Configure that runs during a poll or a post never tears them. Reading and writing the state file are serialised
// by mFileLock (taken before mLock). GetEvents is meant for one polling task at a time: two concurrent polls of
// one channel would ask from the same id.
//
// Errors (zel::Exception): 2000 while a request is built without a valid host (before Configure); 9001 when no
// bootstrap file is loaded (nothing is sent); 2001 "JUP: Could not get events. ..." / "JUP: Could not post an
// event. ..." for a refused request or a transport failure (after the HTTP client's own retries; the server's text
// in them cut for a log line, CutForLog); 2001
// "Malformed JUP event response" for an answer that is not a JSON object with an "events" array (ParseAnswer). A
// failed GetEvents leaves the ids as they were (apart from inserting 0 for a channel never polled) and does not
// touch the state file; it logs its failure at DEBUG only, for the caller tells it (a failing endpoint may be polled
// many times a second). The state file's own failures (one nested
// deeper than kMaxJsonDepth among them) are logged, never thrown. A thread interruption passes through every call.

#include "foundation/Path.h"

#include <boost/noncopyable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

class Configuration;
class HttpClient;
class HttpRequest;

class JupClient : private boost::noncopyable {
 public:
  using IdTable = std::map<std::string, std::uint64_t>;

  static constexpr char kStateFileName[] = "jup-client-state.json";
  // Suffixes of the table's keys (the key says "parents"; the query parameter sent says "parent").
  static constexpr char kParentsSuffix[] = "&events=parents";
  static constexpr char kExactSuffix[] = "&events=exact";
  // The events of one answer that GetEvents drops with a WARN line each; the others it drops are counted in one.
  static constexpr std::size_t kDroppedEventsToldOneByOne = 16;
  // How long the same drops, from the same id, are told at DEBUG only after they were told at WARN.
  static constexpr std::chrono::minutes kDropsQuietTime{1};

  // Reads the current time; must be callable from any thread.
  using NowFunction = std::function<std::chrono::steady_clock::time_point()>;

  // Unconfigured: empty host, switch off, empty table, empty state-file path. The first form uses the
  // process-wide HTTP client and configuration holder. now is the clock of the drop log (GetEvents); the steady
  // clock unless a test gives its own.
  JupClient();
  JupClient(HttpClient& client, Configuration& configuration);
  JupClient(HttpClient& client, Configuration& configuration, NowFunction now);
  // Writes nothing.
  ~JupClient();

  // Sets the host ("name" or "name:port") and the state file (cacheDirectory / kStateFileName), then merges the
  // file's ids into the table (LoadState). Never fails.
  void Configure(const Path& cacheDirectory, const std::string& host);
  // Replaces the host and nothing else.
  void SetHost(std::string host);
  // The keep-alive flag of later requests. Turning it off while it is on drops the HTTP client's idle pooled
  // connections to the host; nothing else touches a connection.
  void SetPersistentConnection(bool on);

  // The channel's events after the stored id, as received. An empty answer (204, or a 2xx without a body) gives an
  // empty list and changes nothing; otherwise the id becomes the largest one the answer lets the client read (of
  // the events that have an unsigned integer "id", refused or not; never the id asked with) and the state file is
  // written when the table changed. parents asks for the events of the channel's parents (kept under its own key).
  // Each event costs only itself: one the reader refuses (ParseAnswer) is left out of the list with one WARN line
  // naming its id ("none" when even that cannot be read) and why, without quoting it:
  //   "JUP: Dropping an event nested too deep {channel=<c>, id=<id>, depth=<n>, allowed=64}"
  //   "JUP: Dropping an event that cannot be read {channel=<c>, id=<id>, reason=<the reader's words>}"
  // and so is one after the last readable id (it has no unsigned integer "id" of its own), which nothing would stop
  // from coming back at every poll: "JUP: Dropping an event that no id covers {channel=<c>, reason=<why>}". Every
  // id read counts all the same, so a refused event is dropped once and never fetched again. Of the events one
  // answer drops, the first kDroppedEventsToldOneByOne get a line each; the others are counted in one line at the
  // end: "JUP: Dropped <n> more events of the answer, not told one by one {channel=<c>}". Drops that move no id
  // come back at every poll as they were: the same lines from the same id are told at WARN at most once every
  // kDropsQuietTime (on the client's clock) and at DEBUG between, the next WARN round headed by
  // "JUP: The same events were dropped by <n> more polls since they were last told {channel=<c>,
  // last-known-id=<id>}". Other drops, or the same ones once the id moved, are told at once.
  std::vector<nlohmann::json> GetEvents(const std::string& channel, bool parents);
  // One GET of "/<channel>?[events=parent&]last-known-id=<id>"; the body, or an empty text for 204.
  std::string GetEventsRaw(const std::string& channel, std::uint64_t lastKnownId, bool parents);

  // One element of a poll's "events" array, read on its own (ParseAnswer).
  struct AnswerEvent {
    nlohmann::json value;             // the element as read; null when refused
    std::optional<std::uint64_t> id;  // its "id" when that is an unsigned integer
    std::string refusal;              // why it was refused, in the reader's words without what it read; else empty
    std::size_t depth = 0;            // for one refused as too deep: the depth it nests the answer to
  };
  // What ParseAnswer throws.
  class MalformedAnswer : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // Reads a poll's answer and hands each element of its "events" array to take, in order, read on its own. The
  // answer's frame (its object, its members and the array's separators) is walked first, whole, and never built;
  // only "events" is read, and of two such members the last. An element is refused, and not built, when it nests
  // the answer deeper than kMaxJsonDepth or when the JSON reader refuses its text (a number out of range, a lone
  // surrogate, bytes that are not UTF-8, NaN, a malformed member, an empty element, ...); its "id" is then taken
  // from its text when it is a member of an object and an unsigned integer.
  // Throws MalformedAnswer (quoting nothing of the text), before any element is handed on, for a text whose frame
  // is not a JSON object with an "events" array: a member without a name or value, brackets that do not match, a
  // string that does not end, text after the object (but after a NUL byte, where the JSON reader ends its input
  // too). Work and memory: two walks over the text besides the reading, one bit per level open during a walk, each
  // element read from the text in place, nothing kept between elements. Pure; any thread.
  static void ParseAnswer(std::string_view body, const std::function<void(AnswerEvent& event)>& take);

  // Writes the event compactly (non-ASCII as raw UTF-8; bytes that are not UTF-8 as U+FFFD) and posts it.
  void PostEvent(const nlohmann::json& event, const std::string& channel);
  void PostEvent(const nlohmann::ordered_json& event, const std::string& channel);
  // One POST of body to "/<channel>", with "X-Event-Type" = the body's "Event" when it is a non-empty string.
  void PostEventRaw(const std::string& body, const std::string& channel);

  // The token and host headers once a configuration document is loaded; otherwise none, and a WARN line.
  void SetAuthHeaders(HttpRequest& request);

  // Writes the whole table to the state file (atomically, mode 0600) unless the file already holds it; a failed
  // write is logged at WARN and retried by the next save.
  void SaveState();
  // Merges the state file into the table; for a key held in both, the larger id stays. Missing, unreadable or
  // malformed files are logged; never throws (but for a thread interruption).
  void LoadState();

  // Copies, for the policies' logs and for tests.
  std::string GetHost() const;
  Path GetStateFile() const;
  IdTable GetLastKnownIds() const;
  bool IsPersistentConnection() const;

 private:
  // The request frame of both methods: address, method headers, protocol headers and the agent's identity.
  HttpRequest MakeRequest(const std::string& channel, bool get);
  // Logs the lines of one poll's drops of the table's key, asked from askedId: at WARN, or at DEBUG while the same
  // lines from the same id, which did not move, were told less than kDropsQuietTime ago.
  void TellDroppedEvents(const std::string& key, const std::string& channel, std::uint64_t askedId, bool idMoved,
                         const std::vector<std::string>& lines);

  // The last drops told at WARN of a key whose id they did not move.
  struct ToldDrops {
    std::uint64_t askedId = 0;
    std::string lines;  // the lines told, each ended by a line feed
    std::chrono::steady_clock::time_point toldAt;
    std::uint64_t untold = 0;  // the polls since that dropped the same, told at DEBUG
  };

  // Set at construction.
  HttpClient& mClient;
  Configuration& mConfiguration;
  const NowFunction mNow;

  // Serialises the state file's reads and writes; taken before mLock.
  std::mutex mFileLock;

  mutable std::mutex mLock;
  // Guarded by mLock.
  std::string mHost;
  bool mPersistentConnection = false;
  IdTable mLastKnownIds;
  Path mStateFile;
  std::optional<IdTable> mSavedIds;  // what the state file is known to hold; none when unknown
  std::map<std::string, ToldDrops> mToldDrops;
};

}  // namespace zel
