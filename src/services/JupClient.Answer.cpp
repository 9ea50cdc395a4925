// The reading of a poll's answer (JupClient::ParseAnswer). The JSON reader refuses a whole text for one value it
// cannot take, and a sender's data carries such values as common encoders write them (a number out of range, a lone
// surrogate, bytes that are not UTF-8): so the answer's own frame is walked here, and each element of its "events"
// is handed to the reader alone, so that one refused element costs only itself. The walk goes first, over the whole
// answer, so that the client knows the ids before it hands anything on; then the elements are read one at a time.

#include "services/JupClient.h"

#include "foundation/OutsideInputBounds.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace zel {

namespace {

bool IsJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset of the '"' that ends the string whose opening '"' is at quote (a backslash escapes the next byte); npos
// when it does not end.
std::size_t StringEnd(std::string_view text, std::size_t quote) {
  std::size_t at = quote + 1;
  while ((at = text.find_first_of("\"\\", at)) != std::string_view::npos) {
    if (text[at] == '"') {
      return at;
    }
    at += 2;  // the backslash and the byte it escapes
  }
  return std::string_view::npos;
}

// A walk over JSON text that finds where values begin and end without reading them: strings are skipped (a
// backslash escapes the next byte), and arrays and objects are matched on a stack of one bit per open level, so that
// the depth of the text costs neither stack nor more than a bit a level.
class AnswerFrame {
 public:
  explicit AnswerFrame(std::string_view text) : mText(text) {}

  std::size_t Position() const { return mPosition; }
  bool AtEnd() const { return mPosition == mText.size(); }
  // The byte at the position; '\0' at the end (which no caller takes for anything it looks for).
  char Peek() const { return AtEnd() ? '\0' : mText[mPosition]; }
  std::string_view Between(std::size_t begin, std::size_t end) const { return mText.substr(begin, end - begin); }

  void SkipBlanks() {
    while (!AtEnd() && IsJsonBlank(mText[mPosition])) {
      ++mPosition;
    }
  }
  // After any blanks: moves past c when it comes next.
  bool Take(char c) {
    SkipBlanks();
    if (Peek() != c) {
      return false;
    }
    ++mPosition;
    return true;
  }
  // The reader skips one byte order mark before a document; so does the walk.
  void SkipByteOrderMark() {
    if (mText.substr(mPosition, 3) == "\xEF\xBB\xBF") {
      mPosition += 3;
    }
  }
  // At a '"': moves past the string it begins; false when it does not end.
  bool SkipString() {
    const std::size_t end = StringEnd(mText, mPosition);
    if (end == std::string_view::npos) {
      return false;
    }
    mPosition = end + 1;
    return true;
  }
  // Moves to the end of the value that begins at the position: to the first ',', ']' or '}' outside the strings,
  // arrays and objects the value opens, or to the end of the text. depth: the most arrays and objects open at once
  // in it. False when a ']' or '}' closes what it does not match, or a string, array or object does not end.
  bool SkipValue(std::size_t& depth) {
    mOpen.clear();
    depth = 0;
    while (!AtEnd()) {
      const char c = mText[mPosition];
      switch (c) {
        case '"':
          if (!SkipString()) {
            return false;
          }
          continue;
        case '[':
        case '{':
          mOpen.push_back(c == '{');
          depth = std::max(depth, mOpen.size());
          break;
        case ']':
        case '}':
          if (mOpen.empty()) {
            return true;
          }
          if (mOpen.back() != (c == '}')) {
            return false;
          }
          mOpen.pop_back();
          break;
        case ',':
          if (mOpen.empty()) {
            return true;
          }
          break;
        default:
          break;
      }
      ++mPosition;
    }
    return mOpen.empty();
  }

 private:
  std::string_view mText;
  std::size_t mPosition = 0;
  std::vector<bool> mOpen;  // true: an object
};

std::string_view TrimJsonBlanks(std::string_view text) {
  while (!text.empty() && IsJsonBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether a member name as written (with its quotes) names name; escapes are read as the reader reads them.
bool IsMemberNamed(std::string_view written, std::string_view name) {
  if (written.size() == name.size() + 2 && written.substr(1, name.size()) == name) {
    return true;
  }
  if (written.find('\\') == std::string_view::npos) {
    return false;
  }
  const nlohmann::json decoded = nlohmann::json::parse(written.begin(), written.end(), nullptr, false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == name;
}

// An unsigned integer as JSON writes one (no sign, fraction, exponent or leading zero) that fits 64 bits.
std::optional<std::uint64_t> UnsignedIdToken(std::string_view token) {
  if (token.empty() || (token[0] == '0' && token.size() > 1)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) {
    return std::nullopt;
  }
  return value;
}

constexpr char kTwoIdsAfterAnother[] =
    "two \"id\" members after another member: which one is the endpoint's cannot be told";

// The "id" members of an element, from its text alone (JupClient::EventIdFromText).
struct TextIds {
  std::optional<std::uint64_t> id;  // the element's id, when one can be told
  bool twoAfterAnother = false;     // two "id" members, not the first of its members: none can be told
};

TextIds IdsFromText(std::string_view text) {
  AnswerFrame frame(text);
  if (!frame.Take('{') || frame.Take('}')) {
    return {};
  }
  // The endpoint writes its own "id" first, before anything a sender gave it: a second one comes from a sender's text
  // that closed its "data" early, and never counts. An endpoint that writes its "id" after "data" leaves a sender's
  // text before it: its "id" is the element's only one, and with two (or one before a member the walk cannot pass,
  // which may hide the endpoint's) which is the endpoint's cannot be told.
  bool first = true;
  std::size_t ids = 0;
  std::optional<std::uint64_t> id;
  do {
    frame.SkipBlanks();
    const std::size_t nameBegin = frame.Position();
    if (frame.Peek() != '"' || !frame.SkipString()) {
      return {};
    }
    const std::string_view name = frame.Between(nameBegin, frame.Position());
    if (!frame.Take(':')) {
      return {};
    }
    frame.SkipBlanks();
    const std::size_t valueBegin = frame.Position();
    std::size_t depth = 0;
    if (!frame.SkipValue(depth)) {
      return {};
    }
    if (IsMemberNamed(name, "id")) {
      id = UnsignedIdToken(TrimJsonBlanks(frame.Between(valueBegin, frame.Position())));
      if (first) {
        return {id, false};
      }
      if (++ids == 2) {
        return {std::nullopt, true};
      }
    }
    first = false;
  } while (frame.Take(','));
  if (!frame.Take('}')) {
    return {};
  }
  return {id, false};
}

std::optional<std::uint64_t> IdFromText(std::string_view text) {
  return IdsFromText(text).id;
}

// The "id" of an element whose text breaks the answer, from its first member alone, walked whole: an endpoint writes
// its own members before the text a sender gave it, and that text, once it breaks out of its "data", may write an
// "id" of its own.
std::optional<std::uint64_t> FirstMemberId(std::string_view text) {
  AnswerFrame frame(text);
  if (!frame.Take('{')) {
    return std::nullopt;
  }
  frame.SkipBlanks();
  const std::size_t nameBegin = frame.Position();
  if (frame.Peek() != '"' || !frame.SkipString() || !IsMemberNamed(frame.Between(nameBegin, frame.Position()), "id") ||
      !frame.Take(':')) {
    return std::nullopt;
  }
  frame.SkipBlanks();
  const std::size_t valueBegin = frame.Position();
  std::size_t depth = 0;
  // A value that runs into the end of the text may go on beyond it (the first digits of a longer id).
  if (!frame.SkipValue(depth) || frame.AtEnd()) {
    return std::nullopt;
  }
  return UnsignedIdToken(TrimJsonBlanks(frame.Between(valueBegin, frame.Position())));
}

// Where the array whose '[' is at open ends, as far as its brackets tell in a text that breaks: each closing bracket
// closes the last one open, whatever its kind, and strings are skipped as written. The offset of its closing
// bracket; the end of the text when it does not close.
std::size_t ArrayEndPastBreaks(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t at = open; at < text.size(); ++at) {
    switch (text[at]) {
      case '"':
        at = StringEnd(text, at);
        if (at == std::string_view::npos) {
          return text.size();
        }
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) {
          return at;
        }
        break;
      default:
        break;
    }
  }
  return text.size();
}

// The reader's words for why it refused a text, without what it read: it quotes the bytes it stopped at, and those
// may be a secret (a password member) or a whole number of hundreds of digits.
std::string ReaderRefusal(const nlohmann::json::exception& error) {
  std::string why = error.what();
  if (const std::size_t kind = why.find("] "); why.rfind("[json.exception.", 0) == 0 && kind != std::string::npos) {
    why.erase(0, kind + 2);
  }
  for (const char* quoting : {"; last read: '", " parsing '"}) {
    if (const std::size_t at = why.find(quoting); at != std::string::npos) {
      why.erase(at);
    }
  }
  return why;
}

// The library's reader of a document into a value, told to keep the reason of a refusal instead of throwing it (an
// answer may hold a hundred million elements that are refused, and a thrown exception costs microseconds each), and
// to stop once the value it builds would take more than a limit. What the value takes is counted as the library's
// containers take it on this platform: 16 bytes a value, in its array (twice, for the room an array grows into) or in
// its object's member node (a key of 32 bytes and the node's links), the heap block of each array, object and
// string, and a string's bytes beyond those kept inside it.
class AnswerEventReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  AnswerEventReader(nlohmann::json& value, std::size_t limit) : Base(value, false), mValue(value), mLimit(limit) {}

  // Called by the library's parser in place of the base class's, which would throw the error or build without
  // counting.
  template <class Error>
  bool parse_error(std::size_t, const std::string&, const Error& error) {
    if (mRefusal.empty()) {
      mRefusal = ReaderRefusal(error);
    }
    return false;
  }
  bool null() { return Value(0) && Base::null(); }
  bool boolean(bool value) { return Value(0) && Base::boolean(value); }
  bool number_integer(number_integer_t value) { return Value(0) && Base::number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return Value(0) && Base::number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return Value(0) && Base::number_float(value, text); }
  bool string(string_t& value) { return Value(kHeapBlock + LongText(value.size())) && Base::string(value); }
  bool binary(binary_t& value) { return Value(kHeapBlock + value.size()) && Base::binary(value); }
  bool start_object(std::size_t length) {
    if (!Value(kHeapBlock)) {
      return false;
    }
    mInArray.push_back(false);
    return Base::start_object(length);
  }
  bool key(string_t& name) {
    if (!Charge(kMemberNode + LongText(name.size()))) {
      return false;
    }
    // The reader keeps the last of two members of one name; of the element's "id" the first counts (IdsFromText), so
    // the first is put aside when a second comes, and put back once the element is read (TakeFirstId).
    if (mInArray.size() == 1 && !mInArray.back()) {
      if (name == "id") {
        mIdFirst = mIdFirst || mMembers == 0;
        ++mIds;
        if (const auto held = mValue.find("id"); held != mValue.end() && !mFirstId) {
          mFirstId = std::move(*held);
        }
      }
      ++mMembers;
    }
    return Base::key(name);
  }
  bool end_object() {
    mInArray.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t length) {
    if (!Value(kHeapBlock)) {
      return false;
    }
    mInArray.push_back(true);
    return Base::start_array(length);
  }
  bool end_array() {
    mInArray.pop_back();
    return Base::end_array();
  }

  const std::string& Refusal() const { return mRefusal; }
  // The bytes the element takes once read, as counted.
  std::size_t Taken() const { return mTaken; }
  // After a whole element is read: whether it has two "id" members, not the first of its members (IdsFromText).
  bool TwoIdsAfterAnother() const { return !mIdFirst && mIds >= 2; }
  // After a whole element is read: its first "id" back in place of any later one.
  void TakeFirstId() {
    if (mFirstId) {
      mValue["id"] = std::move(*mFirstId);
      mFirstId.reset();
    }
  }

 private:
  static constexpr std::size_t kValue = sizeof(nlohmann::json);
  // A container or string of its own on the heap, with the allocator's own header.
  static constexpr std::size_t kHeapBlock = 64;
  // A member: the tree node's links and colour, its key and the allocator's header (its value counts as a value).
  static constexpr std::size_t kMemberNode = 32 + sizeof(std::string) + 16;

  // The bytes of a text beyond what the string object keeps inside it.
  static std::size_t LongText(std::size_t size) { return size < sizeof(std::string) / 2 ? 0 : size + 17; }

  // One value and what it holds outside itself; in an array its slot twice, for the room the array grows into.
  bool Value(std::size_t held) { return Charge(kValue * (!mInArray.empty() && mInArray.back() ? 2 : 1) + held); }

  bool Charge(std::size_t bytes) {
    mTaken += bytes;
    if (mTaken <= mLimit) {
      return true;
    }
    if (mRefusal.empty()) {
      mRefusal = "it would take more than " + std::to_string(mLimit) + " bytes once read";
    }
    return false;
  }

  nlohmann::json& mValue;
  const std::size_t mLimit;
  std::size_t mTaken = 0;
  std::optional<nlohmann::json> mFirstId;  // the element's first "id", once a second one came
  std::size_t mMembers = 0;                 // the element's own members so far
  std::size_t mIds = 0;                     // of which named "id"
  bool mIdFirst = false;                    // its first member is "id"
  std::vector<bool> mInArray;  // one bit per open level: whether it is an array
  std::string mRefusal;
};

// The id of an element as read: an unsigned integer "id" of an object.
std::optional<std::uint64_t> ReadEventId(const nlohmann::json& event) {
  if (!event.is_object()) {
    return std::nullopt;
  }
  const auto id = event.find("id");
  if (id == event.end() || !id->is_number_unsigned()) {
    return std::nullopt;
  }
  return id->get<std::uint64_t>();
}

// levels: the arrays and objects the element opens at most.
JupClient::AnswerEvent ReadAnswerEvent(std::string_view text, std::size_t levels,
                                       const JupClient::EventLimits& limits) {
  JupClient::AnswerEvent event;
  event.text = text;
  if (text.size() > limits.textBytes) {
    event.tooLarge = true;
    event.refusal = "larger than allowed";
    event.id = IdFromText(text);
    return event;
  }
  // The answer's object and its "events" array hold the element.
  const std::size_t depth = levels + 2;
  if (depth > kMaxJsonDepth) {
    event.depth = depth;
    event.refusal = "nested too deep";
    event.id = IdFromText(text);
    return event;
  }
  // The JSON reader skips a byte order mark at the start of what it reads; within an array it is no JSON, and the
  // walk that found the element (and moved the last-known id) read no id in it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    event.refusal = "it begins with a byte order mark";
    event.id = IdFromText(text);
    return event;
  }
  // Within the bound the reader's recursion is shallow; the text is read in place.
  try {
    AnswerEventReader reader(event.value, limits.readBytes);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
      event.value = nullptr;
      event.refusal = reader.Refusal().empty() ? std::string("the reader refused it") : reader.Refusal();
      event.id = IdFromText(text);
      return event;
    }
    if (reader.TwoIdsAfterAnother()) {
      event.value = nullptr;
      event.refusal = kTwoIdsAfterAnother;
      event.twoIds = true;
      return event;
    }
    reader.TakeFirstId();
    event.readBytes = reader.Taken();
  } catch (const std::bad_alloc&) {
    // The memory for this event ran out: it alone is dropped, as a refused one is. Thrown on, it would leave the
    // answer with the id past it, and every event after it would be lost.
    event.value = nullptr;
    event.refusal = "memory ran out reading it";
    event.id = IdFromText(text);
    return event;
  }
  event.id = ReadEventId(event.value);
  return event;
}

// The walk of JupClient::OutlineAnswer: a break is thrown from where it is found and caught at the top, with what was
// found before it kept in the outline.
struct FrameBreak {
  const char* reason;
};

constexpr char kReachedTheLimit[] = "the answer reached the most the client takes at once";

class AnswerWalk {
 public:
  AnswerWalk(std::string_view body, bool cut) : mBody(body), mFrame(body), mCut(cut) {}

  JupClient::AnswerOutline Walk() {
    try {
      WalkObject();
    } catch (const FrameBreak& broken) {
      if (!mFound) {
        throw JupClient::MalformedAnswer(broken.reason);
      }
      // In a text cut at the client's limit, a break that runs into its end is the cut, not the endpoint's.
      mOutline.atLimit = mCut && (mFrame.AtEnd() || (mFrame.Peek() == '"' &&
                                                     StringEnd(mBody, mFrame.Position()) == std::string_view::npos));
      mOutline.breakReason = mOutline.atLimit ? kReachedTheLimit : broken.reason;
      mOutline.eventsEnd = ArrayEndPastBreaks(mBody, mOutline.events);
    }
    if (!mFound) {
      throw JupClient::MalformedAnswer(mMissing);
    }
    return mOutline;
  }

 private:
  void WalkObject() {
    mFrame.SkipByteOrderMark();
    if (!mFrame.Take('{')) {
      throw JupClient::MalformedAnswer("the answer is not a JSON object");
    }
    if (!mFrame.Take('}')) {
      do {
        WalkMember();
      } while (mFrame.Take(','));
      if (!mFrame.Take('}')) {
        throw FrameBreak{"the answer's object does not end"};
      }
    }
    // The reader takes a NUL byte for the end of its input, as at the end of a C string: an answer it took whole with
    // one after its object is taken still.
    mFrame.SkipBlanks();
    if (!mFrame.AtEnd() && mFrame.Peek() != '\0') {
      throw FrameBreak{"text follows the answer's object"};
    }
  }

  void WalkMember() {
    mFrame.SkipBlanks();
    const std::size_t nameBegin = mFrame.Position();
    if (mFrame.Peek() != '"' || !mFrame.SkipString()) {
      throw FrameBreak{"a member of the answer has no name"};
    }
    const bool named = IsMemberNamed(mFrame.Between(nameBegin, mFrame.Position()), "events");
    if (!mFrame.Take(':')) {
      throw FrameBreak{"a member of the answer has no value"};
    }
    mFrame.SkipBlanks();
    // A member the client does not read is only walked: a value in it that the reader would refuse costs nothing.
    const std::size_t valueBegin = mFrame.Position();
    if (mFrame.Peek() == '[') {
      if (named) {
        // Of two "events" the reader keeps the last.
        mOutline = JupClient::AnswerOutline();
        mHighest.reset();
        mHighestSince.clear();
        mOutline.events = valueBegin;
        mFound = true;
      }
      WalkArray(named);
      return;
    }
    if (named) {
      mFound = false;
      mMissing = "\"events\" is not an array";
    }
    std::size_t levels = 0;
    if (!mFrame.SkipValue(levels) || mFrame.Position() == valueBegin) {
      throw FrameBreak{"a member of the answer has no value, or its brackets or strings do not match"};
    }
  }

  // At the '[' of an array; events: it is the "events" array, whose elements the outline counts.
  void WalkArray(bool events) {
    mFrame.Take('[');
    if (mFrame.Take(']')) {
      return;
    }
    do {
      mFrame.SkipBlanks();
      const std::size_t begin = mFrame.Position();
      std::size_t levels = 0;
      const bool walked = mFrame.SkipValue(levels);
      // In a text cut at the client's limit, an element that reaches the cut may go on beyond it: only one that
      // closes an object, an array or a string there is whole (a number or a word may lose its last characters).
      const std::string_view element = TrimJsonBlanks(mFrame.Between(begin, mFrame.Position()));
      const bool runsIntoTheCut = walked && mCut && mFrame.AtEnd() &&
                                  (element.empty() || std::string_view("}]\"").find(element.back()) ==
                                                          std::string_view::npos);
      if (!walked || runsIntoTheCut) {
        // A string that does not end runs to the end of the text, as does an array or object that does not end.
        const bool cut = runsIntoTheCut || mFrame.Peek() == '"' || mFrame.AtEnd();
        if (events) {
          mOutline.brokenElement = true;
          mOutline.brokenId = FirstMemberId(mBody.substr(begin));
          // An answer cut short after whole events (in transit, or by a text that opens more than it closes) is
          // taken as far as those: the endpoint holds the event it was cut in whole, and the next poll asks for it
          // again. First in the answer, it is passed, or the same answer would come back for ever.
          if (cut && mOutline.largestId) {
            mOutline.cutShort = true;
          } else {
            Count(mOutline.brokenId, mOutline.elements);
          }
        }
        throw FrameBreak{mFrame.Peek() == '"' ? "a string of an event does not end"
                         : cut                ? "an array or object of an event does not end"
                                              : "a bracket of an event closes what it does not match"};
      }
      if (events) {
        ++mOutline.elements;
        Count(IdFromText(element), mOutline.elements - 1);
      }
    } while (mFrame.Take(','));
    if (!mFrame.Take(']')) {
      throw FrameBreak{"an array of the answer does not end"};
    }
  }

  // The id of the element at index (the broken one's: elements).
  void Count(const std::optional<std::uint64_t>& id, std::size_t index) {
    if (!id) {
      return;
    }
    std::vector<JupClient::AnswerOutline::OrderBreak>& breaks = mOutline.orderBreaks;
    if (mHighest && *id <= *mHighest) {
      // The elements before it with an id at or above this one are out of order. A break kept before with an id at or
      // above this one makes fewer so: let go, its elements now this one's to judge.
      while (!breaks.empty() && breaks.back().id >= *id) {
        breaks.pop_back();
        const std::uint64_t highest = mHighestSince.back();
        mHighestSince.pop_back();
        if (!mHighestSince.empty()) {
          mHighestSince.back() = std::max(mHighestSince.back(), highest);
        }
      }
      // Of the elements before the last break kept, those at or above this id are out of order by that one already:
      // this one matters only when one since then is (an answer of many events after one spliced id keeps one break).
      if (breaks.empty() || mHighestSince.back() >= *id) {
        if (breaks.size() == JupClient::kMaxOrderBreaks) {
          // The last two made one, of the later index and the lower id: only more elements are out of order.
          const std::size_t last = breaks.size() - 1;
          breaks[last - 1].index = breaks[last].index;
          if (last >= 2) {
            mHighestSince[last - 2] = std::max(mHighestSince[last - 2], mHighestSince[last - 1]);
          }
          mHighestSince[last - 1] = mHighestSince[last];
          breaks.pop_back();
          mHighestSince.pop_back();
        }
        breaks.push_back({index, *id});
        mHighestSince.push_back(*id);
      }
    }
    if (!mHighestSince.empty()) {
      mHighestSince.back() = std::max(mHighestSince.back(), *id);
    }
    mHighest = std::max(mHighest.value_or(0), *id);
    // The last id is the largest of the elements in order: each of them is below every id after it.
    mOutline.largestId = id;
    mOutline.covered = mOutline.elements;
  }

  std::string_view mBody;
  AnswerFrame mFrame;
  const bool mCut;  // the text is the first part of a longer answer: its end is no end of the endpoint's
  JupClient::AnswerOutline mOutline;
  std::optional<std::uint64_t> mHighest;  // the highest id of the elements walked so far
  // Of each break kept (AnswerOutline::orderBreaks), the highest id of the elements from it to the next one.
  std::vector<std::uint64_t> mHighestSince;
  bool mFound = false;  // an "events" array began
  const char* mMissing = "the answer has no \"events\"";
};

}  // namespace

JupClient::AnswerOutline JupClient::OutlineAnswer(std::string_view body, bool cut) {
  return AnswerWalk(body, cut).Walk();
}

void JupClient::ReadAnswerEvents(std::string_view body, const AnswerOutline& outline, const EventLimits& limits,
                                 const std::function<void(AnswerEvent& event)>& take) {
  // The elements have no record between the walk that found them and their reading (an answer of 200 MiB may hold a
  // hundred million): they are found again.
  AnswerFrame frame(body.substr(outline.events + 1));
  // The first break of the answer's order after the element: the lowest id after it.
  std::size_t orderBreak = 0;
  for (std::size_t i = 0; i < outline.elements; ++i) {
    if (i > 0) {
      frame.Take(',');
    }
    frame.SkipBlanks();
    const std::size_t begin = frame.Position();
    std::size_t levels = 0;
    frame.SkipValue(levels);  // the outline's walk found it whole
    AnswerEvent event = ReadAnswerEvent(TrimJsonBlanks(frame.Between(begin, frame.Position())), levels, limits);
    while (orderBreak < outline.orderBreaks.size() && outline.orderBreaks[orderBreak].index <= i) {
      ++orderBreak;
    }
    if (event.id && orderBreak < outline.orderBreaks.size() && *event.id >= outline.orderBreaks[orderBreak].id) {
      event.outOfOrder = outline.orderBreaks[orderBreak].id;
    }
    take(event);
  }
}

JupClient::AnswerOutline JupClient::ParseAnswer(std::string_view body,
                                                const std::function<void(AnswerEvent& event)>& take) {
  const AnswerOutline outline = OutlineAnswer(body);
  ReadAnswerEvents(body, outline, EventLimits(), take);
  return outline;
}

std::optional<std::uint64_t> JupClient::EventIdFromText(std::string_view element) {
  return IdFromText(element);
}

}  // namespace zel
