// The reading of a poll's answer (JupClient::ParseAnswer). The JSON reader refuses a whole text for one value it
// cannot take, and a sender's data carries such values as common encoders write them (a number out of range, a lone
// surrogate, bytes that are not UTF-8): so the answer's own frame is walked here, and each element of its "events"
// is handed to the reader alone, so that one refused element costs only itself.

#include "services/JupClient.h"

#include "foundation/OutsideInputBounds.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zel {

namespace {

bool IsJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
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
    std::size_t at = mPosition + 1;
    while ((at = mText.find_first_of("\"\\", at)) != std::string_view::npos) {
      if (mText[at] == '"') {
        mPosition = at + 1;
        return true;
      }
      at += 2;  // the backslash and the byte it escapes
    }
    return false;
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

// The "id" of an element the reader refused, from its text: the last "id" member of the object it is, when that is
// an unsigned integer. Nothing when the element is no object or its frame breaks before an "id" is found.
std::optional<std::uint64_t> RefusedEventId(std::string_view text) {
  AnswerFrame frame(text);
  std::optional<std::uint64_t> id;
  if (!frame.Take('{') || frame.Take('}')) {
    return id;
  }
  do {
    frame.SkipBlanks();
    const std::size_t nameBegin = frame.Position();
    if (frame.Peek() != '"' || !frame.SkipString()) {
      return id;
    }
    const std::string_view name = frame.Between(nameBegin, frame.Position());
    if (!frame.Take(':')) {
      return id;
    }
    frame.SkipBlanks();
    const std::size_t valueBegin = frame.Position();
    std::size_t depth = 0;
    if (!frame.SkipValue(depth)) {
      return id;
    }
    if (IsMemberNamed(name, "id")) {
      // Of two members the reader keeps the last.
      id = UnsignedIdToken(TrimJsonBlanks(frame.Between(valueBegin, frame.Position())));
    }
  } while (frame.Take(','));
  return id;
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

// The library's reader of a document into a value, told to keep the reason of a refusal instead of throwing it: an
// answer may hold a hundred million elements that are refused, and a thrown exception costs microseconds each.
class AnswerEventReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit AnswerEventReader(nlohmann::json& value) : json_sax_dom_parser(value, false) {}

  // Called by the library's parser in place of the base class's, which would throw the error.
  template <class Error>
  bool parse_error(std::size_t, const std::string&, const Error& error) {
    mRefusal = ReaderRefusal(error);
    return false;
  }

  const std::string& Refusal() const { return mRefusal; }

 private:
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
JupClient::AnswerEvent ReadAnswerEvent(std::string_view text, std::size_t levels) {
  JupClient::AnswerEvent event;
  // The answer's object and its "events" array hold the element.
  const std::size_t depth = levels + 2;
  if (depth > kMaxJsonDepth) {
    event.depth = depth;
    event.refusal = "nested too deep";
    event.id = RefusedEventId(text);
    return event;
  }
  // Within the bound the reader's recursion is shallow; the text is read in place.
  AnswerEventReader reader(event.value);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
    event.value = nullptr;
    event.refusal = reader.Refusal().empty() ? std::string("the reader refused it") : reader.Refusal();
    event.id = RefusedEventId(text);
    return event;
  }
  event.id = ReadEventId(event.value);
  return event;
}

// Walks the answer's frame whole; the position of the '[' of its last "events" array.
std::size_t WalkAnswerFrame(std::string_view body) {
  AnswerFrame frame(body);
  frame.SkipByteOrderMark();
  if (!frame.Take('{')) {
    throw JupClient::MalformedAnswer("the answer is not a JSON object");
  }
  std::optional<std::size_t> events;
  const char* missing = "the answer has no \"events\"";
  if (!frame.Take('}')) {
    do {
      frame.SkipBlanks();
      const std::size_t nameBegin = frame.Position();
      if (frame.Peek() != '"' || !frame.SkipString()) {
        throw JupClient::MalformedAnswer("a member of the answer has no name");
      }
      const bool named = IsMemberNamed(frame.Between(nameBegin, frame.Position()), "events");
      if (!frame.Take(':')) {
        throw JupClient::MalformedAnswer("a member of the answer has no value");
      }
      frame.SkipBlanks();
      // A member the client does not read is only walked: a value in it that the reader would refuse costs nothing.
      const std::size_t valueBegin = frame.Position();
      const bool array = frame.Peek() == '[';
      if (array) {
        frame.Take('[');
        if (!frame.Take(']')) {
          do {
            frame.SkipBlanks();
            std::size_t levels = 0;
            if (!frame.SkipValue(levels)) {
              throw JupClient::MalformedAnswer("the brackets or strings of an array of the answer do not match");
            }
          } while (frame.Take(','));
          if (!frame.Take(']')) {
            throw JupClient::MalformedAnswer("an array of the answer does not end");
          }
        }
      } else {
        std::size_t levels = 0;
        if (!frame.SkipValue(levels) || frame.Position() == valueBegin) {
          throw JupClient::MalformedAnswer(
              "a member of the answer has no value, or its brackets or strings do not match");
        }
      }
      if (named) {
        events.reset();
        if (array) {
          events = valueBegin;
        } else {
          missing = "\"events\" is not an array";
        }
      }
    } while (frame.Take(','));
    if (!frame.Take('}')) {
      throw JupClient::MalformedAnswer("the answer's object does not end");
    }
  }
  // The reader takes a NUL byte for the end of its input, as at the end of a C string: an answer it took whole with
  // one after its object is taken still.
  frame.SkipBlanks();
  if (!frame.AtEnd() && frame.Peek() != '\0') {
    throw JupClient::MalformedAnswer("text follows the answer's object");
  }
  if (!events) {
    throw JupClient::MalformedAnswer(missing);
  }
  return *events;
}

}  // namespace

void JupClient::ParseAnswer(std::string_view body, const std::function<void(AnswerEvent& event)>& take) {
  // The frame first, whole: an answer refused for its frame hands nothing on, and the elements need no record
  // between the walk that finds them and their reading (an answer of 200 MiB may hold a hundred million).
  const std::size_t events = WalkAnswerFrame(body);
  AnswerFrame frame(body.substr(events + 1));
  if (frame.Take(']')) {
    return;
  }
  do {
    frame.SkipBlanks();
    const std::size_t begin = frame.Position();
    std::size_t levels = 0;
    frame.SkipValue(levels);  // the frame's walk found it whole
    AnswerEvent event = ReadAnswerEvent(TrimJsonBlanks(frame.Between(begin, frame.Position())), levels);
    take(event);
  } while (frame.Take(','));
}

}  // namespace zel
