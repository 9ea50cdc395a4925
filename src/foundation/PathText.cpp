/*
 * Works out which separator a path text uses and builds on that to join paths, split off the last
 * component or list all components. Templates hold the logic shared by narrow and wide strings,
 * and the public overloads forward to them. When a caller passes separator 0, the functions ask
 * GuessPathSeparator, and each decides for itself what an undecided guess means: leave the text
 * alone, use a default or return false. No state is kept between calls.
 */
#include "foundation/PathText.h"

#include "foundation/Os.h"
#include "foundation/StringHelpers.h"

namespace zel {

namespace {

template <typename CharT>
bool IsAsciiLetter(CharT c) {
  // Plain range tests keep the answer independent of the locale.
  return (c >= CharT('A') && c <= CharT('Z')) || (c >= CharT('a') && c <= CharT('z'));
}

// The start of the text outranks its content: "/a\b" gives '/', and "C:\a/b" gives '\'. Otherwise
// exactly one kind must occur, so "a/b\c" and "abc" both give 0.
template <typename StringT>
typename StringT::value_type GuessSeparator(const StringT& path) {
  using CharT = typename StringT::value_type;
  const CharT slash = CharT('/');
  const CharT backslash = CharT('\\');
  if (path.empty()) {
    return 0;
  }
  if (path[0] == slash) {
    return slash;
  }
  // A lone backslash is left undecided, whereas a lone slash was already accepted above.
  if (path.size() == 1) {
    return 0;
  }
  if (path.size() >= 3 && path[1] == CharT(':') && path[2] == backslash) {
    return backslash;
  }
  const bool hasSlash = path.find(slash) != StringT::npos;
  const bool hasBackslash = path.find(backslash) != StringT::npos;
  if (hasSlash && !hasBackslash) {
    return slash;
  }
  if (hasBackslash && !hasSlash) {
    return backslash;
  }
  return 0;
}

// The whole text matches ^(/|[A-Za-z]:\\)$. Tested by character rather than by a compiled pattern: the test is
// the pattern exactly, and it needs no shared state between threads.
template <typename StringT>
bool IsRoot(const StringT& path) {
  using CharT = typename StringT::value_type;
  if (path.size() == 1) {
    return path[0] == CharT('/');
  }
  return path.size() == 3 && IsAsciiLetter(path[0]) && path[1] == CharT(':') && path[2] == CharT('\\');
}

}  // namespace

char GuessPathSeparator(const std::string& path) {
  return GuessSeparator(path);
}

wchar_t GuessPathSeparator(const std::wstring& path) {
  return GuessSeparator(path);
}

bool IsRootPath(const std::string& path) {
  return IsRoot(path);
}

bool IsRootPath(const std::wstring& path) {
  return IsRoot(path);
}

void AddTrailingSeparator(std::string& path, char separator) {
  if (separator == 0) {
    separator = GuessPathSeparator(path);
  }
  // The empty test has to come before back(), which is undefined on an empty string.
  if (separator == 0 || path.empty() || path.back() == separator) {
    return;
  }
  path += separator;
}

void AppendPathComponent(std::string& base, const std::string& component, char separator) {
  // The component is taken over whole, so a leading separator survives and "" plus "/a" stays
  // absolute.
  if (base.empty()) {
    base = component;
    return;
  }
  if (component.empty()) {
    return;
  }
  if (separator == 0) {
    separator = GuessPathSeparator(base);
  }
  if (separator == 0) {
    separator = GuessPathSeparator(component);
  }
  if (separator == 0) {
    separator = PATH_SEPARATOR_CHAR;
  }
  // A base such as "/" or "C:\" already ends with its separator and gets no second one.
  if (base.back() != separator) {
    base += separator;
  }
  // Only one leading separator of the component is absorbed; "//x" keeps its second one.
  if (component[0] == separator) {
    base.append(component, 1, std::string::npos);
  } else {
    base += component;
  }
}

bool SplitPath(const std::string& path, std::string& parent, std::string& leaf, char separator) {
  if (path.empty()) {
    parent.clear();
    leaf.clear();
    return true;
  }
  if (IsRootPath(path)) {
    // Leaf first: a caller may pass the path itself as the parent.
    leaf = path;
    parent.clear();
    return true;
  }
  if (separator == 0) {
    separator = GuessPathSeparator(path);
    if (separator == 0) {
      return false;
    }
  }
  const std::size_t last = path.rfind(separator);
  if (last == std::string::npos) {
    return false;
  }
  // Head is copied out before leaf is written, so path may also be the same object as leaf or
  // parent.
  std::string head = path.substr(0, last + 1);
  leaf = path.substr(last + 1);
  if (IsRootPath(head)) {
    parent = std::move(head);
  } else {
    // "a/b" gives head "a/" and parent "a", while "/b" keeps "/" through the branch above.
    head.pop_back();
    parent = std::move(head);
  }
  return true;
}

namespace {

template <typename StringT>
bool SplitComponents(const StringT& path, std::vector<StringT>& components, typename StringT::value_type separator) {
  if (separator == 0) {
    separator = GuessPathSeparator(path);
    if (separator == 0) {
      return false;
    }
  }
  string::Split(path, separator, components, false);
  // A path starting with the separator yields an empty first component; just that one is dropped.
  if (!components.empty() && components.front().empty()) {
    components.erase(components.begin());
  }
  return true;
}

}  // namespace

bool SplitPathComponents(const std::string& path, std::vector<std::string>& components, char separator) {
  return SplitComponents(path, components, separator);
}

bool SplitPathComponents(const std::wstring& path, std::vector<std::wstring>& components, wchar_t separator) {
  return SplitComponents(path, components, separator);
}

}  // namespace zel
