#include "foundation/StringHelpers.h"

#include "foundation/Checks.h"

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>

namespace zel {

std::string ThreadPriorityToString(ThreadPriority::Type priority) {
  switch (priority) {
    case ThreadPriority::Background:
      return "Background";
    case ThreadPriority::Normal:
      return "Normal";
    case ThreadPriority::High:
      return "High";
  }
  return std::to_string(static_cast<int>(priority));
}

std::string GenerateUuid() {
  // A generator per call: it seeds itself from the operating system, and nothing is shared between threads.
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

namespace string {

namespace {

// The split of the Boost string algorithms: every delimiter ends a piece; with compress a run of delimiters
// ends one piece. The piece after the last delimiter is always emitted, empty or not.
template <typename StringT, typename IsDelimiter>
void SplitPieces(const StringT& text, IsDelimiter isDelimiter, std::vector<StringT>& tokens, bool compress) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isDelimiter(text[i])) {
      ++i;
      continue;
    }
    tokens.push_back(text.substr(start, i - start));
    ++i;
    if (compress) {
      while (i < text.size() && isDelimiter(text[i])) {
        ++i;
      }
    }
    start = i;
  }
  tokens.push_back(text.substr(start));
}

template <typename StringT>
void SplitAtAnyOf(const StringT& text, const StringT& delimiters, std::vector<StringT>& tokens, bool compress) {
  tokens.clear();
  if (text.empty()) {
    return;
  }
  std::size_t first = 0;
  if (compress) {
    first = text.find_first_not_of(delimiters);
    if (first == StringT::npos) {
      return;
    }
  }
  const auto isDelimiter = [&delimiters](typename StringT::value_type c) {
    return delimiters.find(c) != StringT::npos;
  };
  SplitPieces(StringT(text, first), isDelimiter, tokens, compress);
}

template <typename CharT>
bool SafeStrEqualImpl(const CharT* a, const CharT* b, int sanityMax) {
  if (a == b) {
    return true;
  }
  if (a == nullptr || b == nullptr) {
    return false;
  }
  // A negative maximum compares as a huge unsigned one, as callers of the original interface expect.
  const unsigned limit = static_cast<unsigned>(sanityMax);
  unsigned compared = 0;
  for (;; ++a, ++b) {
    if (*a == 0 && *b == 0) {
      return true;
    }
    if (*a != *b) {
      return false;
    }
    ++compared;
    if (compared > limit) {
      throw std::length_error("sanity_max");
    }
  }
}

}  // namespace

void Split(const std::string& text, char delimiter, std::vector<std::string>& tokens, bool compress) {
  tokens.clear();
  if (text.empty()) {
    return;
  }
  // Only one leading delimiter is dropped here, unlike the set form: "//a" keeps an empty first piece.
  std::size_t first = 0;
  if (compress && text[0] == delimiter) {
    first = 1;
  }
  if (first == text.size()) {
    return;
  }
  SplitPieces(
      std::string(text, first), [delimiter](char c) { return c == delimiter; }, tokens, compress);
}

void Split(const std::wstring& text, wchar_t delimiter, std::vector<std::wstring>& tokens, bool compress) {
  SplitAtAnyOf(text, std::wstring(1, delimiter), tokens, compress);
}

void Split(const std::string& text, const std::string& delimiters, std::vector<std::string>& tokens, bool compress) {
  SplitAtAnyOf(text, delimiters, tokens, compress);
}

void Split(const std::wstring& text, const std::wstring& delimiters, std::vector<std::wstring>& tokens, bool compress) {
  SplitAtAnyOf(text, delimiters, tokens, compress);
}

namespace detail {
void ThrowLengthOverflow() {
  throw boost::numeric::positive_overflow();
}
}  // namespace detail

bool SafeStrEqual(const char* a, const char* b, int sanityMax) {
  return SafeStrEqualImpl(a, b, sanityMax);
}

bool SafeStrEqual(const wchar_t* a, const wchar_t* b, int sanityMax) {
  return SafeStrEqualImpl(a, b, sanityMax);
}

std::string Ellipsize(const std::string& text, std::size_t maxLength) {
  // Below 3 the arithmetic would wrap and hand back more than maxLength characters.
  ZEL_ASSERT(maxLength >= 3);
  if (text.size() <= maxLength) {
    return text;
  }
  const std::size_t latest = maxLength - 3;
  std::size_t cut = text.rfind(' ', latest);
  if (cut == std::string::npos || cut < maxLength / 2) {
    cut = latest;
  }
  return text.substr(0, cut) + "...";
}

}  // namespace string
}  // namespace zel
