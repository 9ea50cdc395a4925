/*
 * Works out how the host names itself and supplies the platform's line ending and path separators.
 * ReadHostOsNameAndVersion loads an os-release file, lets ParseOsRelease split it into assignments
 * and choose a name and version, and uses a fixed name when either step fails. The kernel text
 * comes from uname, independently of that file. Text from both sources passes through
 * DropControlCharacters before it is handed out, and the helpers share no mutable state.
 */
#include "os/Environment.Impl.h"

#include "foundation/Checks.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/utsname.h>

namespace zel {
namespace detail {

// Declared where they are used: Environment.cpp and the tests.
void ReadHostOsNameAndVersion(std::string& name, std::string& version, std::string& kernel);
// Returns false with name and version untouched when the text yields no name, so the caller must
// then set both itself.
bool ParseOsRelease(const std::string& text, std::string& name, std::string& version);

}  // namespace detail

namespace {

// The distribution's identification, and the place systems without /etc/os-release keep it.
constexpr const char* kOsReleaseFile = "/etc/os-release";
constexpr const char* kOsReleaseFallbackFile = "/usr/lib/os-release";
constexpr const char* kDefaultOsName = "Linux";

bool IsKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The texts travel in the HTTP user agent and in registration requests: no control character may reach them.
std::string DropControlCharacters(const std::string& text) {
  std::string result;
  for (char c : text) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative,
    // compare below 0x20 and vanish from the name.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      result += c;
    }
  }
  return result;
}

// One assignment's value: quoted with " (backslash escapes \" \\ \$ \`) or ' (no escapes), or bare. Nothing but
// blanks may follow a closing quote. Nothing for an unterminated quote or trailing text.
std::optional<std::string> ParseValue(const std::string& text) {
  if (text.empty() || (text[0] != '"' && text[0] != '\'')) {
    std::string value = text;
    while (!value.empty() && IsBlank(value.back())) {
      value.pop_back();
    }
    return value;
  }
  const char quote = text[0];
  std::string value;
  std::size_t i = 1;
  for (; i < text.size() && text[i] != quote; ++i) {
    // The size check keeps the look-ahead inside the text. Stepping over the backslash makes an
    // escaped quote part of the value instead of its end, so "a\"b" gives a"b; before any other
    // character, as in "a\nb", the backslash stays.
    if (quote == '"' && text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1]) != nullptr) {
      ++i;
    }
    value += text[i];
  }
  if (i >= text.size()) {
    return std::nullopt;
  }
  for (++i; i < text.size(); ++i) {
    if (!IsBlank(text[i])) {
      return std::nullopt;
    }
  }
  return value;
}

// The assignments of an os-release text; malformed lines are skipped.
std::map<std::string, std::string> ParseAssignments(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    // Set before the checks below, so that a skipped line still advances the loop. After a last
    // line without a newline this is text.size() + 1, which ends the loop too.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) {
      ++first;
    }
    if (first == line.size() || line[first] == '#') {
      continue;
    }
    const std::size_t equals = line.find('=', first);
    if (equals == std::string::npos || equals == first) {
      continue;
    }
    const std::string key = line.substr(first, equals - first);
    bool validKey = true;
    for (char c : key) {
      validKey = validKey && IsKeyCharacter(c);
    }
    if (!validKey) {
      continue;
    }
    // Control characters are dropped after unquoting, so removing them cannot change where a value
    // ends. A repeated key keeps its last well-formed value; a malformed repeat leaves the earlier
    // one in place.
    if (std::optional<std::string> value = ParseValue(line.substr(equals + 1))) {
      values[key] = DropControlCharacters(*value);
    }
  }
  return values;
}

std::string ValueOf(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// "Linux 6.1.0-18-amd64": the kernel's name and release.
std::string ReadKernelText() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    ZEL_LOG_WARN("Kernel name unknown, uname failed {errno=" << errno << "}");
    return std::string();
  }
  return DropControlCharacters(std::string(names.sysname) + " " + names.release);
}

}  // namespace

namespace detail {

bool ParseOsRelease(const std::string& text, std::string& name, std::string& version) {
  const std::map<std::string, std::string> values = ParseAssignments(text);
  const std::string osName = ValueOf(values, "NAME");
  const std::string versionId = ValueOf(values, "VERSION_ID");
  const std::string prettyName = ValueOf(values, "PRETTY_NAME");
  // Empty values count as missing. NAME=Debian with VERSION_ID=12 gives "Debian" and "12"; without
  // VERSION_ID, PRETTY_NAME is preferred over NAME, and version is cleared so that no earlier text
  // of the caller's survives.
  if (!osName.empty() && !versionId.empty()) {
    name = osName;
    version = versionId;
  } else if (!prettyName.empty()) {
    name = prettyName;
    version.clear();
  } else if (!osName.empty()) {
    name = osName;
    version.clear();
  } else {
    return false;
  }
  return true;
}

void ReadHostOsNameAndVersion(std::string& name, std::string& version, std::string& kernel) {
  std::error_code error;
  // The error_code overload reports a failed check as false instead of throwing, so that case
  // selects the fallback file as well.
  const char* file = std::filesystem::exists(kOsReleaseFile, error) ? kOsReleaseFile : kOsReleaseFallbackFile;
  std::string text;
  if (!ReadWholeFile(Path(file), text)) {
    ZEL_LOG_WARN("OS release file unreadable, the host is named " << kDefaultOsName << " {file=" << file << "}");
    name = kDefaultOsName;
    version.clear();
  } else if (!ParseOsRelease(text, name, version)) {
    ZEL_LOG_WARN("OS release file names no system, the host is named " << kDefaultOsName << " {file=" << file << "}");
    name = kDefaultOsName;
    version.clear();
  }
  // Set whichever branch ran above; empty when uname fails.
  kernel = ReadKernelText();
}

}  // namespace detail

Os::Type Environment::Impl::GetOs() const {
  return DetectOs();
}

std::string Environment::Impl::GetLineEnding() const {
  return "\n";
}

std::string Environment::Impl::GetPathSeparatorText() const {
  return std::string(1, PATH_SEPARATOR_CHAR);
}

char Environment::Impl::GetPathSeparatorChar() const {
  return PATH_SEPARATOR_CHAR;
}

}  // namespace zel
