#pragma once

// Small text helpers of the foundation: splitting and cutting strings, bounded comparison of C strings, random
// UUID text and the names of thread priorities. Free functions without shared state; callable from any thread.
// None of them throws zel::Exception; the standard exceptions each one may throw are named below.

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

namespace zel {

// The priority classes of the program's threads.
namespace ThreadPriority {
enum Type : int {
  Background = 0,
  Normal = 1,
  High = 2,
};
}  // namespace ThreadPriority

// "Background", "Normal", "High"; any other value as its decimal number.
std::string ThreadPriorityToString(ThreadPriority::Type priority);

// A new random (version 4) UUID: 36 lower-case characters, 8-4-4-4-12 hexadecimal digits.
std::string GenerateUuid();

namespace string {

// Fills tokens (cleared first) with the pieces of text between delimiters, empty pieces included ("a,,b" gives
// "a", "", "b"; "a," gives "a", ""). An empty text gives no token. With compress, a run of delimiters counts as
// one, and a leading delimiter is dropped first: the narrow one-character form drops one leading character
// ("//a/b" gives "", "a", "b"), the set forms and the wide one-character form drop every leading delimiter
// ("a", "b"). A trailing delimiter or run still yields one empty last piece.
void Split(const std::string& text, char delimiter, std::vector<std::string>& tokens, bool compress);
void Split(const std::wstring& text, wchar_t delimiter, std::vector<std::wstring>& tokens, bool compress);
void Split(const std::string& text, const std::string& delimiters, std::vector<std::string>& tokens, bool compress);
void Split(const std::wstring& text, const std::wstring& delimiters, std::vector<std::wstring>& tokens, bool compress);

namespace detail {
// Throws boost::numeric::positive_overflow (the numeric-conversion failure of a length above INT_MAX).
[[noreturn]] void ThrowLengthOverflow();
}  // namespace detail

// start >= 0: the text from start to its end (empty when start is not below the length). start < 0: the last
// -start characters (empty when the text is shorter). A text longer than INT_MAX throws
// boost::numeric::positive_overflow. For std::string, std::wstring and zel::CleanString.
template <typename StringT>
StringT SubstrFrom(const StringT& text, int start) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    detail::ThrowLengthOverflow();
  }
  const long long length = static_cast<long long>(text.size());
  if (start >= 0) {
    if (start >= length) {
      return StringT();
    }
    return StringT(text.begin() + start, text.end());
  }
  const long long count = -static_cast<long long>(start);
  if (length < count) {
    return StringT();
  }
  // From iterators rather than substr: a clean string's substr passes through a base string whose short
  // text nothing wipes.
  return StringT(text.begin() + (length - count), text.end());
}

// True when both texts hold the same characters: the same pointer is equal, a null pointer is unequal to
// anything else. Throws std::length_error("sanity_max") when more than sanityMax characters (compared as
// unsigned) have been found equal without reaching both ends.
bool SafeStrEqual(const char* a, const char* b, int sanityMax);
bool SafeStrEqual(const wchar_t* a, const wchar_t* b, int sanityMax);

// The text unchanged when it has at most maxLength characters; otherwise cut and followed by "...", so that the
// result has at most maxLength characters: the cut is at the last blank at or before maxLength - 3 unless that
// lies before maxLength / 2 (or there is none), in which case it is at maxLength - 3. maxLength must be at
// least 3 (9001 otherwise).
std::string Ellipsize(const std::string& text, std::size_t maxLength);

// True when pos is the standard library's no-position value.
inline bool IsNpos(std::string::size_type pos) {
  return pos == std::string::npos;
}

// The narrow counterpart of zel::unicode::AsWide: the same text, for code written over both string types.
inline std::string AsNarrow(const std::string& text) {
  return text;
}

}  // namespace string
}  // namespace zel
