/*
 * Puts std::string forms over the chunked read and the byte-level write, and compares path texts,
 * ruling out an overlong prefix or suffix before indexing.
 */
#include "foundation/WholeFile.h"

#include "foundation/Path.h"

#include <locale>

namespace zel {

bool ReadWholeFile(const Path& file, std::string& contents) {
  contents.clear();
  return ReadWholeFileChunks(file, [&contents](const char* data, std::size_t size) { contents.append(data, size); });
}

bool WriteWholeFile(const std::string& contents, const Path& file, bool overwrite) {
  return WriteWholeFileBytes(contents.data(), contents.size(), file, overwrite);
}

bool PathStartsWith(const Path& path, const Path& prefix) {
  const std::string text = path.GetText();
  const std::string start = prefix.GetText();
  if (start.size() > text.size()) {
    return false;
  }
  if (path.IsCaseSensitive() && prefix.IsCaseSensitive()) {
    return text.compare(0, start.size(), start) == 0;
  }
  // One case-insensitive path is enough to get here: "ab" then begins "ABc", after two equal
  // rounds.
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  for (std::size_t i = 0; i < start.size(); ++i) {
    if (ctype.toupper(text[i]) != ctype.toupper(start[i])) {
      return false;
    }
  }
  return true;
}

bool PathEndsWith(const Path& path, const std::string& suffix) {
  const std::string text = path.GetText();
  // The size test must come first, as the subtraction would wrap; 5 bytes with a suffix of 4
  // compare from offset 1.
  return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace zel
