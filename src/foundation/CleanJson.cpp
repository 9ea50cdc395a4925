/*
 * Turns JSON text into CleanJson values and back while keeping string contents in clean strings.
 * Reading checks the nesting depth first, then runs a Parser whose loop passes a pointer to the
 * slot being filled between three steps: parse a value, begin an element, close finished
 * containers. These steps share one read position, which only moves forward, and a stack of open
 * containers. Writing goes the other way through one Serialize function, which sends characters to
 * either a stream or a string through a small adapter. The to_json overloads store the built-in
 * arithmetic types as JSON booleans and numbers.
 */
#include "foundation/CleanJson.h"

#include "foundation/Checks.h"
#include "foundation/OutsideInputBounds.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

namespace zel {
namespace {

// A parser of our own rather than the library's: the library's lexer copies every token into a std::vector on
// the C heap (freed unwiped) and quotes it in its errors, which is exactly what documents with secrets must not
// do. This one reads the text in place and builds every string straight into clean strings. It is iterative, so
// deep nesting cannot exhaust the stack.
class Parser {
 public:
  // The text is not copied, so it must outlive the parser. A null pointer is acceptable only with
  // length 0, because each read is preceded by a check against mEnd.
  Parser(const char* text, std::size_t length) : mText(text), mEnd(length) {}

  // target is the slot the next value goes into. For {"a":[1]} the root becomes an object and is
  // pushed, BeginElement reads the key and returns its slot, which becomes an array and is pushed
  // in turn, and 1 fills that array's first element. CloseCompleted then consumes ] and }, finds
  // the stack empty and the text used up, and returns null.
  CleanJson Parse() {
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    if (mEnd >= 3 && std::memcmp(mText, kByteOrderMark, 3) == 0) {
      // Skipping the mark moves the position only, so offsets in error messages still count from
      // the first byte of the text.
      mPos = 3;
    }
    CleanJson root;
    // The raw pointers stay valid because only the innermost open container gains elements.
    // Growing an array may move its earlier elements, but those are complete and no longer on this
    // stack.
    std::vector<CleanJson*> open;  // containers begun and not yet closed, innermost last
    CleanJson* target = &root;
    for (;;) {
      if (ParseValue(*target)) {
        // The container must be pushed before target is overwritten with the address of its first
        // element.
        open.push_back(target);
        target = BeginElement(*target);
        continue;
      }
      target = CloseCompleted(open);
      if (target == nullptr) {
        return root;
      }
    }
  }

 private:
  // Parses a value into target. True when it opened a container that has elements to come.
  bool ParseValue(CleanJson& target) {
    SkipWhitespace();
    if (AtEnd()) {
      Fail("unexpected end of input");
    }
    switch (Peek()) {
      case '{':
      case '[': {
        const bool isObject = Peek() == '{';
        ++mPos;
        // Assigning the type makes an empty container in place, which later steps fill through the
        // same pointer.
        target = isObject ? CleanJson::value_t::object : CleanJson::value_t::array;
        SkipWhitespace();
        // An empty container is finished here and is not pushed. This is the only place where a
        // closing bracket may follow the opening one or stand without a preceding value, so [1,]
        // fails when ParseValue meets the bracket. If the text ends here, true is returned and the
        // next step reports the error.
        if (!AtEnd() && Peek() == (isObject ? '}' : ']')) {
          ++mPos;
          return false;
        }
        return true;
      }
      case '"':
        // The slot becomes a string first so that the characters are decoded straight into the
        // document, with no temporary copy.
        target = CleanJson::value_t::string;
        ParseStringInto(target.get_ref<CleanString&>());
        return false;
      case 't':
        ParseLiteral("true");
        target = true;
        return false;
      case 'f':
        ParseLiteral("false");
        target = false;
        return false;
      case 'n':
        ParseLiteral("null");
        target = nullptr;
        return false;
      default:
        if (Peek() == '-' || IsDigit(Peek())) {
          target = ParseNumber();
          return false;
        }
        Fail("unexpected character where a value should begin");
    }
  }

  // Adds the next element to a container (white space skipped, a comma consumed already if one was due) and
  // returns where its value goes.
  CleanJson* BeginElement(CleanJson& container) {
    if (container.is_array()) {
      auto& elements = container.get_ref<CleanJson::array_t&>();
      // The new element starts as null and is filled through the returned pointer. The next
      // emplace_back on this array comes only after that value is complete.
      elements.emplace_back();
      return &elements.back();
    }
    SkipWhitespace();
    if (AtEnd() || Peek() != '"') {
      Fail("expected a string as object key");
    }
    CleanString key;
    ParseStringInto(key);
    SkipWhitespace();
    if (AtEnd() || Peek() != ':') {
      Fail("expected ':' after an object key");
    }
    ++mPos;
    // For a repeated key this finds the existing slot, so the last value wins: {"a":1,"a":2}
    // yields 2.
    CleanJson& slot = container.get_ref<CleanJson::object_t&>()[key];
    slot = nullptr;  // a repeated key starts over
    return &slot;
  }

  // After a complete value: closes the containers that end here, then begins the next element. Null when the
  // document is complete.
  CleanJson* CloseCompleted(std::vector<CleanJson*>& open) {
    // Closing a container completes a value in its parent, so the loop goes round once per closing
    // bracket: in [[1]] the two brackets after 1 take two passes, and a third finds the stack
    // empty.
    for (;;) {
      SkipWhitespace();
      if (open.empty()) {
        if (!AtEnd()) {
          Fail("unexpected data after the document");
        }
        return nullptr;
      }
      CleanJson& container = *open.back();
      const bool isArray = container.is_array();
      if (AtEnd()) {
        Fail("unexpected end of input");
      }
      if (Peek() == ',') {
        ++mPos;
        // A comma commits to another element, which is why a trailing comma is an error in arrays
        // and objects alike.
        return BeginElement(container);
      }
      if (Peek() != (isArray ? ']' : '}')) {
        Fail(isArray ? "expected ',' or ']' in an array" : "expected ',' or '}' in an object");
      }
      ++mPos;
      open.pop_back();
    }
  }

  // Must be called with the position on the opening quote. Each round copies a run of plain ASCII
  // in one append, then handles the byte that stopped it: the closing quote, an escape, a
  // forbidden control character or a multi-byte sequence. The run may be empty, as between two
  // adjacent escapes.
  void ParseStringInto(CleanString& out) {
    ++mPos;  // the opening quote
    for (;;) {
      const std::size_t runStart = mPos;
      while (mPos < mEnd) {
        const unsigned char byte = Peek();
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) {
          break;
        }
        ++mPos;
      }
      out.append(mText + runStart, mPos - runStart);
      if (AtEnd()) {
        Fail("unterminated string");
      }
      const unsigned char byte = Peek();
      if (byte == '"') {
        ++mPos;
        return;
      }
      if (byte == '\\') {
        AppendEscape(out);
      } else if (byte < 0x20) {
        Fail("control character in a string");
      } else {
        AppendUtf8Sequence(out);
      }
    }
  }

  void AppendEscape(CleanString& out) {
    ++mPos;  // the backslash
    if (AtEnd()) {
      Fail("unterminated string");
    }
    const char kind = static_cast<char>(Peek());
    ++mPos;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        out.push_back(kind);
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        Fail("invalid escape in a string");
    }
    // A low surrogate has no meaning unless a high one came before it, so it is refused when it
    // comes first.
    std::uint32_t codePoint = ReadHex4();
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
      Fail("unpaired surrogate in a \\u escape");
    }
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
      // The remaining length is compared rather than mPos + 2, so neither look-ahead byte is read
      // past the end. mPos does not exceed mEnd, so the subtraction cannot wrap.
      if (mEnd - mPos < 2 || mText[mPos] != '\\' || mText[mPos + 1] != 'u') {
        Fail("unpaired surrogate in a \\u escape");
      }
      mPos += 2;
      const std::uint32_t low = ReadHex4();
      if (low < 0xDC00 || low > 0xDFFF) {
        Fail("unpaired surrogate in a \\u escape");
      }
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendCodePoint(out, codePoint);
  }

  // Reads exactly four hex digits of either case, shifting in four bits for each: 00E9 gives 0xE9.
  // The length test up front covers all four Peek calls.
  std::uint32_t ReadHex4() {
    if (mEnd - mPos < 4) {
      Fail("invalid \\u escape");
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char digit = Peek();
      value <<= 4;
      if (digit >= '0' && digit <= '9') {
        value |= digit - '0';
      } else if (digit >= 'a' && digit <= 'f') {
        value |= digit - 'a' + 10;
      } else if (digit >= 'A' && digit <= 'F') {
        value |= digit - 'A' + 10;
      } else {
        Fail("invalid \\u escape");
      }
      ++mPos;
    }
    return value;
  }

  // Encodes a code point as UTF-8. The caller has already ruled out lone surrogates. 0xE9 takes
  // two bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Code point 0 is appended as a zero byte,
  // so a parsed string can contain one.
  static void AppendCodePoint(CleanString& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
      out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
  }

  // One well-formed multi-byte UTF-8 sequence (no overlong forms, surrogates or values past U+10FFFF).
  void AppendUtf8Sequence(CleanString& out) {
    const unsigned char lead = Peek();
    std::size_t length = 0;
    // Only the second byte's range depends on the lead byte; later bytes are held to 0x80-0xBF.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F would
      // encode a surrogate. The four-byte case narrows likewise: 0xF0 needs at least 0x90, and
      // 0xF4 at most 0x8F to stay within U+10FFFF.
      secondLow = lead == 0xE0 ? 0xA0 : 0x80;
      secondHigh = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      secondLow = lead == 0xF0 ? 0x90 : 0x80;
      secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      Fail("invalid UTF-8 in a string");
    }
    if (mEnd - mPos < length) {
      Fail("invalid UTF-8 in a string");
    }
    for (std::size_t i = 1; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(mText[mPos + i]);
      const unsigned char low = i == 1 ? secondLow : 0x80;
      const unsigned char high = i == 1 ? secondHigh : 0xBF;
      if (byte < low || byte > high) {
        Fail("invalid UTF-8 in a string");
      }
    }
    out.append(mText + mPos, length);
    mPos += length;
  }

  // Checks the JSON grammar by hand before converting, because std::from_chars is more lenient: it
  // would take 01 or 1. as numbers. The digit positions noted on the way are needed only if the
  // conversion reports a range error.
  CleanJson ParseNumber() {
    const std::size_t start = mPos;
    const bool negative = Peek() == '-';
    if (negative) {
      ++mPos;
    }
    const std::size_t integerStart = mPos;
    if (AtEnd() || !IsDigit(Peek())) {
      Fail("invalid number");
    }
    // A leading zero ends the integer part. In 01 the 1 stays unread, and CloseCompleted rejects
    // it as neither a comma nor a closing bracket nor the end.
    if (Peek() == '0') {
      ++mPos;
    } else {
      SkipDigits();
    }
    const std::size_t integerEnd = mPos;
    std::size_t fractionStart = mPos;
    std::size_t fractionEnd = mPos;
    bool isInteger = true;
    if (!AtEnd() && Peek() == '.') {
      ++mPos;
      fractionStart = mPos;
      if (AtEnd() || !IsDigit(Peek())) {
        Fail("invalid number");
      }
      SkipDigits();
      fractionEnd = mPos;
      // A fraction or an exponent makes the number floating point even when its value is whole, as
      // in 1.0 or 1e2.
      isInteger = false;
    }
    long long exponent = 0;
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++mPos;
      bool negativeExponent = false;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) {
        negativeExponent = Peek() == '-';
        ++mPos;
      }
      if (AtEnd() || !IsDigit(Peek())) {
        Fail("invalid number");
      }
      while (!AtEnd() && IsDigit(Peek())) {
        // Stops accumulating once the exponent reaches 1000000000, so it cannot exceed 9999999999
        // or overflow. Further digits are still consumed as part of the number.
        if (exponent < 1000000000) {
          exponent = exponent * 10 + (Peek() - '0');
        }
        ++mPos;
      }
      exponent = negativeExponent ? -exponent : exponent;
      isInteger = false;
    }

    const char* first = mText + start;
    const char* last = mText + mPos;
    if (isInteger) {
      // Negative integers are stored as signed and all others as unsigned. -0 becomes the integer
      // 0 and loses its sign, while -0.0 keeps it as floating point.
      if (negative) {
        CleanJson::number_integer_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          return CleanJson(value);
        }
      } else {
        CleanJson::number_unsigned_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          return CleanJson(value);
        }
      }
      // Too large for an integer: stored as floating point.
    }
    double value = 0;
    const std::from_chars_result result = std::from_chars(first, last, value);
    // This error code covers both overflow and underflow, so the magnitude tells them apart: 1e400
    // gives 400 and fails, 1e-400 gives -400 and becomes zero.
    if (result.ec == std::errc::result_out_of_range) {
      if (DecimalMagnitude(integerStart, integerEnd, fractionStart, fractionEnd, exponent) >= 0) {
        Fail("number out of range");
      }
      // Too small to represent: zero, as strtod gives.
      value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != last) {
      Fail("invalid number");
    }
    return CleanJson(value);
  }

  // The power of ten of the number's leading non-zero digit.
  long long DecimalMagnitude(std::size_t integerStart, std::size_t integerEnd, std::size_t fractionStart,
                             std::size_t fractionEnd, long long exponent) const {
    // In 1234 the first digit has three after it, giving 3. In 0.05e-400 the integer part is all
    // zeros and the 5 is the second fraction digit, giving -400 - 2 = -402.
    for (std::size_t i = integerStart; i < integerEnd; ++i) {
      if (mText[i] != '0') {
        return static_cast<long long>(integerEnd - i - 1) + exponent;
      }
    }
    for (std::size_t i = fractionStart; i < fractionEnd; ++i) {
      if (mText[i] != '0') {
        return exponent - static_cast<long long>(i - fractionStart + 1);
      }
    }
    return exponent;
  }

  // Compares only the word's own length. In truex the x is left for the caller's next step, which
  // rejects it.
  void ParseLiteral(const char* word) {
    const std::size_t length = std::strlen(word);
    if (mEnd - mPos < length || std::memcmp(mText + mPos, word, length) != 0) {
      Fail("invalid literal");
    }
    mPos += length;
  }

  void SkipDigits() {
    while (!AtEnd() && IsDigit(Peek())) {
      ++mPos;
    }
  }

  // Accepts only the four white space characters JSON allows; others, such as a form feed, are
  // left to fail as unexpected characters.
  void SkipWhitespace() {
    while (!AtEnd()) {
      const unsigned char byte = Peek();
      if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') {
        return;
      }
      ++mPos;
    }
  }

  static bool IsDigit(unsigned char byte) { return byte >= '0' && byte <= '9'; }
  bool AtEnd() const { return mPos >= mEnd; }
  // Does no bounds check, so callers must first know that a byte remains. The text needs no
  // terminator. The unsigned result keeps bytes from 0x80 up from comparing as negative.
  unsigned char Peek() const { return static_cast<unsigned char>(mText[mPos]); }

  // The message names the fault and the byte offset only: the document may hold secrets.
  [[noreturn]] void Fail(const char* fault) const {
    ZEL_THROW(ExCode::MalformedData,
              std::string("JSON document malformed: ") + fault + " {position=" + std::to_string(mPos) + "}");
  }

  const char* mText;
  std::size_t mEnd;
  // Offset of the next unread byte, and the position that Fail reports.
  std::size_t mPos = 0;
};

// Lets the serializer write to a clean stream. It holds a reference, so the stream must outlive
// the adapter.
class StreamOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit StreamOutput(CleanOStringStream& out) : mOut(out) {}
  void write_character(char character) override { mOut.put(character); }
  void write_characters(const char* text, std::size_t length) override {
    mOut.write(text, static_cast<std::streamsize>(length));
  }

 private:
  CleanOStringStream& mOut;
};

// The same adapter for a clean string, appending to whatever the string already holds.
class StringOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit StringOutput(CleanString& out) : mOut(out) {}
  void write_character(char character) override { mOut.push_back(character); }
  void write_characters(const char* text, std::size_t length) override { mOut.append(text, length); }

 private:
  CleanString& mOut;
};

using Serializer = nlohmann::detail::serializer<CleanJson>;

// Undoes the placement new in Serialize: the destructor runs first, then the block is wiped and
// returned to the private heap. A plain delete would hand it to the wrong heap.
struct SerializerDeleter {
  void operator()(Serializer* serializer) const noexcept {
    serializer->~Serializer();
    CleanAllocator<Serializer>().deallocate(serializer, 1);
  }
};

// The serializer keeps the characters it escapes and the numbers it formats in buffers inside itself. Built on
// the private heap through the wiping allocator, those buffers are wiped with it instead of staying on the stack.
void Serialize(const CleanJson& value, nlohmann::detail::output_adapter_t<char> output, int indent) {
  CleanAllocator<Serializer> allocator;
  Serializer* block = allocator.allocate(1);
  std::unique_ptr<Serializer, SerializerDeleter> serializer;
  try {
    // The strict handler makes the library throw on invalid UTF-8 instead of replacing or dropping
    // the bytes.
    serializer.reset(::new (block) Serializer(std::move(output), ' ', nlohmann::detail::error_handler_t::strict));
  } catch (...) {
    // If construction throws, the unique_ptr does not own the block yet, so it has to be returned
    // by hand.
    allocator.deallocate(block, 1);
    throw;
  }
  try {
    serializer->dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned>(indent) : 0u);
  } catch (const nlohmann::detail::type_error& error) {
    // The library's text quotes a byte of the offending string.
    ZEL_THROW(ExCode::MalformedData, "JSON string not valid UTF-8 {id=" + std::to_string(error.id) + "}");
  }
}

}  // namespace

namespace {
using nlohmann::detail::external_constructor;
using nlohmann::detail::value_t;

// The signed overloads meet here, so each width ends up as the same JSON number type.
void StoreInteger(CleanJson& json, long long value) {
  external_constructor<value_t::number_integer>::construct(json, static_cast<CleanJson::number_integer_t>(value));
}

void StoreUnsigned(CleanJson& json, unsigned long long value) {
  external_constructor<value_t::number_unsigned>::construct(json, static_cast<CleanJson::number_unsigned_t>(value));
}
}  // namespace

void to_json(CleanJson& json, bool value) {
  external_constructor<value_t::boolean>::construct(json, value);
}
// A char is stored as its numeric value, not as a one-character string: 'A' becomes 65.
void to_json(CleanJson& json, char value) {
  StoreInteger(json, value);
}
void to_json(CleanJson& json, signed char value) {
  StoreInteger(json, value);
}
void to_json(CleanJson& json, unsigned char value) {
  StoreUnsigned(json, value);
}
void to_json(CleanJson& json, short value) {
  StoreInteger(json, value);
}
void to_json(CleanJson& json, int value) {
  StoreInteger(json, value);
}
void to_json(CleanJson& json, long value) {
  StoreInteger(json, value);
}
void to_json(CleanJson& json, long long value) {
  StoreInteger(json, value);
}
void to_json(CleanJson& json, unsigned short value) {
  StoreUnsigned(json, value);
}
void to_json(CleanJson& json, unsigned int value) {
  StoreUnsigned(json, value);
}
void to_json(CleanJson& json, unsigned long value) {
  StoreUnsigned(json, value);
}
void to_json(CleanJson& json, unsigned long long value) {
  StoreUnsigned(json, value);
}
void to_json(CleanJson& json, float value) {
  external_constructor<value_t::number_float>::construct(json, static_cast<CleanJson::number_float_t>(value));
}
void to_json(CleanJson& json, double value) {
  external_constructor<value_t::number_float>::construct(json, value);
}
// The cast drops whatever precision number_float_t cannot hold.
void to_json(CleanJson& json, long double value) {
  external_constructor<value_t::number_float>::construct(json, static_cast<CleanJson::number_float_t>(value));
}

// Passes the size explicitly, so a zero byte inside the document does not end it.
CleanJson ParseCleanJson(const CleanString& document, const std::string& source) {
  return ParseCleanJson(document.data(), document.size(), source);
}

// source is given only to the depth check; the parser's own errors carry just a fault and an
// offset.
CleanJson ParseCleanJson(const char* data, std::size_t length, const std::string& source) {
  // Zeroing the length lets null count as an empty document: the view below is valid, and the
  // parser's own answer to it is unexpected end of input.
  if (data == nullptr) {
    length = 0;
  }
  // The parse itself is iterative, but copying, writing and comparing a document recurse once per level.
  CheckJsonDepth(std::string_view(data, length), source);
  // Building starts only after the depth check has returned, so a document it rejects leaves no
  // partial value behind.
  return Parser(data, length).Parse();
}

// If writing fails partway, as on a string that is not valid UTF-8, the text already sent to the
// stream stays there.
void WriteCleanJson(const CleanJson& value, CleanOStringStream& out, int indent) {
  Serialize(value, std::make_shared<StreamOutput>(out), indent);
}

// Writes into a local string, so on failure the partial text is destroyed and the caller sees only
// the exception.
CleanString DumpCleanJson(const CleanJson& value, int indent) {
  CleanString text;
  Serialize(value, std::make_shared<StringOutput>(text), indent);
  return text;
}

}  // namespace zel
