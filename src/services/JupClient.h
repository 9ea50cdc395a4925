#pragma once

// zel::JupClient: the agent's client of the event endpoint, the remote service it polls for commands and posts
// its states, progress, answers and heartbeats to. It fetches the events of a channel after the last one already
// seen, posts one event to a channel, and remembers the last event id seen per channel in the state file
// "jup-client-state.json" in the agent's cache directory, so that a restart does not run commands again. It reads
// each event of an answer on its own and hands it on before it reads the next; of an event it looks at nothing but
// its "id", its length and the depth to which it nests.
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
// one channel would ask from the same id; the take function of GetEvents runs on the polling thread, with no lock
// of the client held.
//
// Errors (zel::Exception): 2000 while a request is built without a valid host (before Configure); 9001 when no
// bootstrap file is loaded (nothing is sent); 2001 "JUP: Could not get events. ..." / "JUP: Could not post an
// event. ..." for a refused request or a transport failure (after the HTTP client's own retries; the server's text
// in them cut for a log line, CutForLog); 2001
// "Malformed JUP event response" for an answer that is not a JSON object with an "events" array (OutlineAnswer). A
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
class HttpResponse;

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

  // The most text of one event of an answer that the client reads: a command holds far less (a restore of 150,000
  // paths, each {"Pattern": "<path>", "Type": "Wildcard"} with a path of up to 260 characters, a few escaped, is
  // about 50 MB). A longer event is dropped unread.
  static constexpr std::size_t kMaxEventTextBytes = 64u * 1024 * 1024;
  // The most memory one event may take once read, as the reader counts it while it builds the event (16 bytes a
  // value, and the containers, member nodes and long strings around the values): within kMaxEventTextBytes an event
  // of many small values (an array of "{}") would otherwise take 27 times its text. A restore of 150,000 paths
  // takes about 100 MB.
  static constexpr std::size_t kMaxEventReadBytes = 256u * 1024 * 1024;
  // The most elements of one answer kept as breaking its order (AnswerOutline::orderBreaks): 1 MiB.
  static constexpr std::size_t kMaxOrderBreaks = 65536;
  // The most of one answer the client takes at once: the HTTP client's text buffer (HttpRequest::kLargestTextBytes).
  static constexpr std::size_t kMaxAnswerBytes = 200u * 1024 * 1024;
  struct EventLimits {
    std::size_t textBytes = kMaxEventTextBytes;
    std::size_t readBytes = kMaxEventReadBytes;
    std::size_t answerBytes = kMaxAnswerBytes;
  };

  // Takes one event as read (an element of the answer's "events"); it may move the value away. The second form is
  // also told what the event takes in memory once read, as the reader counts it (EventLimits::readBytes).
  using TakeEvent = std::function<void(nlohmann::json& event)>;
  using TakeReadEvent = std::function<void(nlohmann::json& event, std::size_t readBytes)>;
  struct PollOutcome {
    std::size_t handedOn = 0;  // the events given to take
    bool more = false;         // the answer broke within an event, or the event is being passed: poll again at once
  };
  // Polls the channel's events after the stored id and hands each to take as it is read, one at a time: an event is
  // read from the answer's text when take has returned from the one before, and nothing is kept of it once take has
  // returned. An empty answer (204, or a 2xx without a body) hands on nothing and changes nothing. Otherwise, before
  // the first event is handed on, the id becomes the largest one the answer lets the client read (of the events
  // that have an unsigned integer "id", refused or not, and of an event whose text breaks the answer, those in order:
  // the last one's; an event whose id is not below an id after it and is above that one is dropped, "JUP: Dropping an
  // event whose id is not below the ids after it {channel=<c>, id=<id>, below=<id>}", AnswerEvent::outOfOrder, and one
  // at or below it is handed on, for the id is past it) when that is
  // larger than the id asked with (it never goes back: an endpoint that answers by id sends no event at or below it)
  // and the state file is written when the table changed: an event handed on is never fetched again, also when the
  // agent stops before take has had it. parents asks for the events of the channel's parents (kept under its own
  // key). An exception from take leaves at once: the id goes back to the largest of the events read up to the one
  // take had (handed on or dropped), so that those after it come at the next poll, and none twice; when the event take
  // had has no id of its own, the id after it covers it and those after it, and the id goes back before it: it comes
  // again with them. Only an exception from take takes the id back: another failure leaves it past the answer.
  //
  // Each event costs only itself: one the client cannot take is left out with one WARN line naming its id ("none"
  // when even that cannot be read) and why, without quoting it:
  //   "JUP: Dropping an event nested too deep {channel=<c>, id=<id>, depth=<n>, allowed=64}"
  //   "JUP: Dropping an event larger than allowed {channel=<c>, id=<id>, bytes=<n>, allowed=<kMaxEventTextBytes>}"
  //   "JUP: Dropping an event that cannot be read {channel=<c>, id=<id>, reason=<the reader's words>}" (also one
  //    that would take more than kMaxEventReadBytes once read, and one with two "id" members after another member,
  //    id=none: reason=two "id" members after another member: which one is the endpoint's cannot be told)
  // and so is one after the last readable id (it has no unsigned integer "id" of its own), which nothing would stop
  // from coming back at every poll: "JUP: Dropping an event that no id covers {channel=<c>, reason=<why>}". Every
  // id read counts all the same, so a refused event is dropped once and never fetched again. Of the events one
  // answer drops, the first kDroppedEventsToldOneByOne get a line each; the others are counted in one line at the
  // end: "JUP: Dropped <n> more events of the answer, not told one by one {channel=<c>}". Drops that move no id
  // come back at every poll as they were: the same lines from the same id are told at WARN at most once every
  // kDropsQuietTime (on the client's clock) and at DEBUG between, the next WARN round headed by
  // "JUP: The same events were dropped by <n> more polls since they were last told {channel=<c>,
  // last-known-id=<id>}". Other drops, or the same ones once the id moved, are told at once.
  //
  // A break in the answer's text (a bracket that closes what it does not match, a string or an array that does not
  // end, text after the answer) costs only what follows it: the events before it are handed on, the event it lies
  // in is dropped ("JUP: Dropping an event whose text breaks the answer {channel=<c>, id=<id>, reason=<why>}", its
  // id read from its first member when that is "id": the endpoint writes its own members before a sender's text,
  // which may write an "id" of its own once it breaks out of its "data"), and more is true when the id moved, for
  // the next poll starts past what was read. A break that runs into the end of the text (a string, array or object
  // that does not end: an answer cut short in transit) after events with ids moves the id only past those, so that
  // the next poll asks for the event it was cut in again ("JUP: The answer breaks off within an event; asking for
  // it again {channel=<c>, id=<id>, reason=<why>}"); first in the answer, it is passed as a break of another kind
  // is, or the same answer would come back for ever. A break after the last event leaves nothing more to ask for
  // (more is false): "JUP: The rest of the answer breaks after its events {channel=<c>, reason=<why>}". When an
  // answer breaks before an id past the one asked with can be read (an event whose id follows its break, first in
  // the answer), its id is found by asking from later ids: the next polls ask from the id one, two, four, ... above
  // the last known one for as long as the answer's events begin with the same text, byte for byte, as those of the
  // answer from the last known id, as far as that one's brackets close them (AnswerOutline::eventsEnd; then no event
  // lies between: events that arrive during the search come after them, and members after "events", such as the
  // endpoint's time, do not count), then halve the step back to the first id whose answer differs, which is the
  // broken event's; only then does the last-known id move, to it ("JUP: Moving past an event whose text breaks the
  // answer {channel=<c>, id=<id>}"). A gap of n ids costs about 2 log2(n) polls, and no event is skipped or handed on
  // twice. Those polls hand on nothing (more is true) and are logged at DEBUG. An endpoint that gives the same answer
  // from every id up to the largest does not answer by id: the search ends at one WARN line ("JUP: The same answer
  // comes from every id asked; polling on from the last known id {channel=<c>, last-known-id=<id>}"), and the polls go
  // on from the id as it was, at the caller's pace (more is false), until the answer changes.
  PollOutcome GetEvents(const std::string& channel, bool parents, const TakeEvent& take);
  PollOutcome GetEvents(const std::string& channel, bool parents, const TakeReadEvent& take);
  // The same, the events collected in a list: for small answers (tests).
  std::vector<nlohmann::json> GetEvents(const std::string& channel, bool parents);
  // One GET of "/<channel>?[events=parent&]last-known-id=<id>"; the body, or an empty text for 204. The whole body:
  // one longer than the HTTP client's text buffer fails (it is never cut at the polls' limit).
  std::string GetEventsRaw(const std::string& channel, std::uint64_t lastKnownId, bool parents);
  // For tests: the limits of later polls (EventLimits' defaults otherwise).
  void SetEventLimits(const EventLimits& limits);

  // One element of a poll's "events" array, read on its own (ReadAnswerEvents).
  struct AnswerEvent {
    nlohmann::json value;             // the element as read; null when refused
    std::optional<std::uint64_t> id;  // its "id" when that is an unsigned integer
    std::string refusal;              // why it was refused, in the reader's words without what it read; else empty
    std::size_t depth = 0;            // for one refused as too deep: the depth it nests the answer to
    bool tooLarge = false;            // refused unread: its text is longer than the limit
    // refused: it has two "id" members and its first member is another (a sender's text before the endpoint's "id"),
    // so that which is the endpoint's cannot be told; its id is none
    bool twoIds = false;
    // Its id is not below the id of an element after it in the answer (the endpoint answers in ascending id order):
    // it is not the endpoint's (a sender's text spliced into an event's), or one after it is not, and its id does not
    // move the last-known id (the poll drops it when its id is above the one the answer moves to, and hands it on
    // otherwise). The lowest id after it; none when it is in order.
    std::optional<std::uint64_t> outOfOrder;
    std::size_t readBytes = 0;        // what it takes once read, as the reader counts it (limits.readBytes)
    std::string_view text;            // its text in the answer, blanks around it left out
  };
  // What the walk of an answer's frame found (OutlineAnswer).
  struct AnswerOutline {
    std::size_t events = 0;                  // the offset of the '[' of the "events" array that counts
    std::size_t elements = 0;                // its elements walked whole, before any break
    std::size_t covered = 0;                 // of those, the ones up to the last that an id covers
    // Of the walked elements and of the broken one (unless cutShort), in order: the largest id of those in order,
    // which is the last one's (AnswerEvent::outOfOrder).
    std::optional<std::uint64_t> largestId;
    // The elements whose id is at or below an id before them: each makes the elements before it with an id at or
    // above its own out of order. A stack of ascending index and id, of those that make an element out of order that
    // no other one does (one spliced id before a thousand events keeps one), of at most kMaxOrderBreaks (past that the
    // last two are made one, of the later index and the lower id: only more elements are taken as out of order).
    // Empty for an answer in ascending order.
    struct OrderBreak {
      std::size_t index;  // of the element (that of the broken one: elements)
      std::uint64_t id;
    };
    std::vector<OrderBreak> orderBreaks;
    std::string breakReason;                 // why the walk stopped early; empty when the text is whole
    bool brokenElement = false;              // the break lies in the element after the walked ones
    std::optional<std::uint64_t> brokenId;   // that element's "id", when its first member is one, walked whole
    // The break runs into the end of the text (a string, array or object of the broken element does not end) after
    // walked elements with ids: the broken one is left to the next poll, and its id does not count.
    bool cutShort = false;
    // After a break: where the "events" array ends as far as its brackets tell (each closing bracket closes the last
    // one open, whatever its kind): the offset of its closing bracket, or the end of the text.
    std::size_t eventsEnd = 0;
    // The text is the first part of an answer cut at the client's limit, and the walk broke where it was cut: the
    // rest comes from the id moved to (an element that reaches the cut is not taken whole unless it closes there).
    bool atLimit = false;
  };
  // What ParseAnswer throws.
  class MalformedAnswer : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // Walks a poll's answer's frame (its object, its members and the separators of its arrays) without building any
  // of it, and of the last "events" array the elements in it up to any break, reading each one's "id" from its text
  // (EventIdFromText). Only "events" is looked at, and of two such members the last that begins before a break. A
  // break (a member without a name or value, brackets that do not match, a string that does not end, text after the
  // object but for what follows a NUL byte, where the JSON reader ends its input too) ends the walk; what came
  // before it counts, and the id of the element the break lies in when its first member gives one (but for an
  // answer cut short after elements with ids: cutShort). Throws MalformedAnswer (quoting nothing of the text) for a
  // text that is no JSON object, that has no "events" array, or that breaks before one begins. Work: one walk over the
  // frame and a second over each element's members, and after a break one more over the rest of the "events" array
  // (eventsEnd); memory: one bit per level open. cut: the text is the first part of a longer answer, cut at the
  // client's limit (AnswerOutline::atLimit). Pure; any thread.
  static AnswerOutline OutlineAnswer(std::string_view body, bool cut = false);
  // Reads the elements the outline walked whole, in order, each from the text in place, and hands each to take.
  // An element is refused, and not built, when its text is longer than limits.textBytes, when it nests the answer
  // deeper than kMaxJsonDepth, when it would take more than limits.readBytes once read (the reader stops there) or
  // when the JSON reader refuses its text (a number out of range, a lone surrogate, bytes that are not UTF-8, NaN, a
  // malformed member, an empty element, ...); its "id" is then taken from its text (EventIdFromText). Nothing is
  // kept between elements. Pure; any thread.
  static void ReadAnswerEvents(std::string_view body, const AnswerOutline& outline, const EventLimits& limits,
                               const std::function<void(AnswerEvent& event)>& take);
  // OutlineAnswer, then ReadAnswerEvents with the default limits.
  static AnswerOutline ParseAnswer(std::string_view body, const std::function<void(AnswerEvent& event)>& take);
  // The "id" of an element, from its text alone (names compared as the reader decodes them), when it is an unsigned
  // integer as JSON writes one that fits 64 bits. The endpoint writes its own "id" before a sender's text, and a text
  // spliced raw into "data" may close it early and write an "id" of its own after it: of an element whose first
  // member is "id", that one counts and a second never does (an element read whole is handed on with its first "id"
  // too). An element whose first member is another (an endpoint that writes "data" first) has the endpoint's "id"
  // after the sender's text: its one "id" counts; with two, which is the endpoint's cannot be told, and it has none
  // (ReadAnswerEvents refuses it, AnswerEvent::twoIds), as it has when a member before its end cannot be walked. For
  // an element that does not end, or that the reader refuses, nothing when its text breaks before its first "id"
  // (or, after another first member, before its end). Nothing for an element that is no object. (The walk reads the
  // id of an element that breaks the answer from its first member alone: AnswerOutline::brokenId.)
  static std::optional<std::uint64_t> EventIdFromText(std::string_view element);

  // Writes the event compactly (non-ASCII as raw UTF-8; bytes that are not UTF-8 as U+FFFD) and posts it.
  void PostEvent(const nlohmann::json& event, const std::string& channel);
  void PostEvent(const nlohmann::ordered_json& event, const std::string& channel);
  // One POST of body to "/<channel>", with "X-Event-Type" = the body's "Event" when it is a non-empty string.
  void PostEventRaw(const std::string& body, const std::string& channel);

  // The token and host headers once a configuration document is loaded; otherwise none, and a WARN line.
  void SetAuthHeaders(HttpRequest& request);

  // Writes the whole table to the state file (atomically, mode 0600) unless the file already holds it; a failed
  // write is logged at WARN and retried by the next save. Whether the file holds the table.
  bool SaveState();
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
  // The caller left during an answer: the key's id goes back from the id the answer moved it to (unless it moved
  // since) and is saved; a failed save is told at WARN with what it costs:
  //   "JUP: The last-known id taken back could not be saved; after a restart the events after it are not fetched
  //   again {channel=<c>, last-known-id=<to>, saved=<from>[, error=<text>]}"
  void TakeIdBack(const std::string& key, const std::string& channel, std::uint64_t from, std::uint64_t to);
  // Logs the lines of one poll's drops of the table's key, asked from askedId: at WARN, or at DEBUG while the same
  // lines from the same id, which did not move, were told less than kDropsQuietTime ago.
  void TellDroppedEvents(const std::string& key, const std::string& channel, std::uint64_t askedId, bool idMoved,
                         const std::vector<std::string>& lines);

  // One poll's answer, asked from lastKnownId (a 204 with an empty body); a refused request or a transport
  // failure throws as GetEventsRaw does. The body is never copied: an answer may be 200 MiB. With cutAt, a longer
  // answer is cut there (HttpResponse::IsCut); without, one longer than the text buffer fails.
  HttpResponse FetchEvents(const std::string& channel, std::uint64_t lastKnownId, bool parents,
                           std::optional<std::size_t> cutAt);

  // The search for the id of an event that breaks an answer before any id can be read (GetEvents). The last-known id
  // stays start until the search finds the id: the answer asked from safe began with the broken event (no event lies
  // between start and safe); asked from over, when known, it did not.
  struct BrokenHead {
    std::uint64_t start = 0;
    std::uint64_t safe = 0;
    std::uint64_t step = 1;
    std::optional<std::uint64_t> over;
    // Of the answer asked from start, its "events" array as far as its brackets close it (AnswerOutline::eventsEnd),
    // without the closing bracket: an answer asked from a later id is the same when its own begins with this text.
    std::size_t length = 0;
    std::size_t digest = 0;  // of the same text
    bool abandoned = false;  // the same answer came from the largest id: the endpoint does not answer by id
  };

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
  std::map<std::string, BrokenHead> mBrokenHeads;
  EventLimits mLimits;
};

}  // namespace zel
