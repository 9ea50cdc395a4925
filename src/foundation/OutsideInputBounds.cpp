#include "foundation/OutsideInputBounds.h"

#include "foundation/Checks.h"

#include <algorithm>

namespace zel {

namespace {

// How many bytes past the cut the text must show for the cut to be moved off a UTF-8 sequence (a sequence has at
// most three bytes after its first).
constexpr std::size_t kUtf8Tail = 3;

bool IsUtf8Continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// start: at least the first limit + kUtf8Tail + 1 bytes of a text of total bytes (all of them when it is shorter).
std::string CutStart(std::string_view start, std::uint64_t total, std::size_t limit) {
  if (total <= limit) {
    return std::string(start);
  }
  std::size_t cut = limit;
  // A cut before a continuation byte would leave the first bytes of a sequence at the end of the line.
  while (cut > 0 && limit - cut < kUtf8Tail && cut < start.size() && IsUtf8Continuation(start[cut])) {
    --cut;
  }
  std::string line(start.substr(0, cut));
  line += " [... " + std::to_string(total - cut) + " more bytes left out]";
  return line;
}

}  // namespace

std::size_t MeasureJsonDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char byte = text[i];
    if (inString) {
      if (byte == '\\') {
        ++i;
      } else if (byte == '"') {
        inString = false;
      }
      continue;
    }
    switch (byte) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) {
          --depth;
        }
        break;
      default:
        break;
    }
  }
  return deepest;
}

void CheckJsonDepth(std::string_view text, const std::string& source) {
  const std::size_t depth = MeasureJsonDepth(text);
  if (depth > kMaxJsonDepth) {
    ZEL_THROW(ExCode::MalformedData, "JSON nested too deep in " + source + " {depth=" + std::to_string(depth) +
                                         ", allowed=" + std::to_string(kMaxJsonDepth) + "}");
  }
}

std::string CutForLog(std::string_view text, std::size_t limit) {
  return CutStart(text.substr(0, std::min(text.size(), limit + kUtf8Tail + 1)), text.size(), limit);
}

LogExcerpt::LogExcerpt(std::size_t limit) : std::ostream(nullptr), mLimit(limit), mBuffer(limit + kUtf8Tail + 1) {
  rdbuf(&mBuffer);
}

std::string LogExcerpt::Text() const {
  return CutStart(mBuffer.Kept(), mBuffer.Total(), mLimit);
}

LogExcerpt::Buffer::int_type LogExcerpt::Buffer::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof())) {
    return traits_type::not_eof(character);
  }
  const char byte = traits_type::to_char_type(character);
  xsputn(&byte, 1);
  return character;
}

std::streamsize LogExcerpt::Buffer::xsputn(const char* text, std::streamsize count) {
  const auto length = static_cast<std::size_t>(count);
  if (mKept.size() < mKeep) {
    mKept.append(text, std::min(length, mKeep - mKept.size()));
  }
  mTotal += length;
  return count;
}

}  // namespace zel
