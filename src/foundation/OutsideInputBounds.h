#pragma once

// Bounds on the shape of input from outside the agent (the account, identity and event services, the object store,
// files that others may have written), checked before anything recurses over it or logs it:
//   - the nesting of a JSON document: copying, writing, comparing or redacting a parsed document, and the property
//     tree's reader, recurse once per level, so a document of a few hundred kilobytes of "[" would exhaust the
//     stack; and a pretty-printed document grows with the square of its depth;
//   - the length of a log line that carries outside content: a document or a payload in the log is cut, with the
//     count of what was left out, so that a peer cannot fill the kept log files.
//
// Pure functions and a stream of one thread's own; any thread.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace zel {

// The deepest nesting of arrays and objects that a JSON document from outside may have. The deepest documents the
// agent is sent (an event-endpoint answer around a command's payload, a configuration document) nest 6 levels.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The most bytes of outside content that one log line carries.
inline constexpr std::size_t kMaxLoggedOutsideBytes = 64 * 1024;

// The most bytes of any log line (Log.h): room for one piece of outside content cut at kMaxLoggedOutsideBytes and
// the line's own text. A longer line, one that carries outside content nobody cut, is cut as CutForLog cuts.
inline constexpr std::size_t kMaxLogLineBytes = 2 * kMaxLoggedOutsideBytes;

// The deepest nesting of arrays and objects in a JSON text: "[" and "{" counted outside strings (in which a
// backslash escapes the next byte), a "]" or "}" that closes nothing ignored. Any bytes, valid JSON or not; one
// pass, no memory.
std::size_t MeasureJsonDepth(std::string_view text);

// Throws zel::Exception 5007 (MalformedData) "JSON nested too deep in <source> {depth=<n>, allowed=64}" when the
// text nests deeper than kMaxJsonDepth; nothing of the text is quoted. source names where the text came from
// ("the configuration document").
void CheckJsonDepth(std::string_view text, const std::string& source);

// The text as a log line may carry it: whole when it has at most limit bytes; otherwise its first limit bytes (fewer
// when the cut would split a UTF-8 sequence) and " [... <n> more bytes left out]".
std::string CutForLog(std::string_view text, std::size_t limit = kMaxLoggedOutsideBytes);

// A stream for writing a long document into one log line without holding it whole: it keeps the first bytes
// written and counts the others. Text() is what CutForLog gives for everything written.
class LogExcerpt : public std::ostream {
 public:
  explicit LogExcerpt(std::size_t limit = kMaxLoggedOutsideBytes);
  LogExcerpt(const LogExcerpt&) = delete;
  LogExcerpt& operator=(const LogExcerpt&) = delete;

  std::string Text() const;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::size_t keep) : mKeep(keep) {}
    const std::string& Kept() const { return mKept; }
    std::uint64_t Total() const { return mTotal; }

   protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

   private:
    std::size_t mKeep;
    std::string mKept;
    std::uint64_t mTotal = 0;
  };

  std::size_t mLimit;
  Buffer mBuffer;
};

}  // namespace zel
