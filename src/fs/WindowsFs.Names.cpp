// Name checks and the one-way encoding of characters a name or path cannot hold, under the rules of each path
// style.

#include "fs/WindowsFs.h"

#include "foundation/Checks.h"

#include <cctype>
#include <string_view>
#include <utility>

namespace zel {
namespace {

using namespace std::string_literals;

// A character becomes "[" + its code + "]"; the code is that of the character as a signed byte, which is its
// ASCII code for every character of the sets.
std::string Encoded(char character) {
  return "[" + std::to_string(static_cast<int>(static_cast<signed char>(character))) + "]";
}

void Encode(std::string& text, std::string_view characters, bool finalDot) {
  std::string result;
  result.reserve(text.size());
  for (const char character : text) {
    if (characters.find(character) != std::string_view::npos) {
      result += Encoded(character);
    } else {
      result += character;
    }
  }
  if (finalDot && !result.empty() && result.back() == '.') {
    result.pop_back();
    result += Encoded('.');
  }
  text = std::move(result);
}

void LogConversion(const LoggerPtr& logger, const std::string& before, const std::string& after) {
  // The log macros log through the zelLogger() in scope: here the file system's.
  const auto zelLogger = [&logger]() { return logger; };
  if (before == after) {
    ZEL_LOG_TRACE("file name not altered: " << before);
  } else {
    ZEL_LOG_WARN("file name: " << before << " altered to: " << after);
  }
}

}  // namespace

const std::string WindowsFs::kWindowsInvalidCharacters = "*?\"<>|";
const std::string WindowsFs::kWindowsNameCharacters = "?<>*|\"\\/:";
const std::string WindowsFs::kWindowsPathCharacters = "?<>*|\":";
const std::string WindowsFs::kUnixInvalidCharacters = "\0"s;
const std::string WindowsFs::kUnixNameCharacters = "/\0"s;
const std::string WindowsFs::kUnixPathCharacters = "\0"s;

namespace local {

bool IsValidName(const std::string& name, PathStyle::Type style) {
  // Every character of the sets is ASCII, and no byte of a multi-byte UTF-8 sequence is.
  const std::string& invalid =
      style == PathStyle::Windows ? WindowsFs::kWindowsInvalidCharacters : WindowsFs::kUnixInvalidCharacters;
  return name.find_first_of(invalid) == std::string::npos;
}

bool IsValidName(const std::wstring& name, PathStyle::Type style) {
  const std::string& invalid =
      style == PathStyle::Windows ? WindowsFs::kWindowsInvalidCharacters : WindowsFs::kUnixInvalidCharacters;
  for (const wchar_t character : name) {
    if (character >= 0 && character < 128 && invalid.find(static_cast<char>(character)) != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace local

bool WindowsFs::IsValidName(const std::string& name) {
  return local::IsValidName(name);
}

void WindowsFs::EncodeInvalidCharacters(std::string& text, const std::string& characters) {
  Encode(text, characters, true);
}

void WindowsFs::ConvertInvalidCharacters(std::string& name) {
  const std::string before = name;
  const Path asPath(name);
  if (asPath.IsRoot()) {
    ZEL_LOG_ERROR("Conversion for root-ish names not supported. Results undefined for: " << name);
  }
  if (asPath.GetStyle() == PathStyle::Windows) {
    EncodeInvalidCharacters(name, kWindowsNameCharacters);
  } else {
    Encode(name, kUnixNameCharacters, false);
  }
  LogConversion(zelLogger(), before, name);
}

void WindowsFs::ConvertInvalidCharacters(Path& path) {
  const std::string before = path.GetText();
  std::string text = before;
  if (path.GetStyle() == PathStyle::Windows) {
    std::string drive;
    if (path.HasRoot() && text.size() > 1 && text[1] == ':') {
      if (!std::isalpha(static_cast<unsigned char>(text[0]))) {
        ZEL_THROW(ExCode::MalformedData, "invalid drive letter");
      }
      drive = text.substr(0, 2);
      text.erase(0, 2);
    }
    string::ReplaceAll(text, '/', '\\');
    EncodeInvalidCharacters(text, kWindowsPathCharacters);
    text = drive + text;
  } else {
    Encode(text, kUnixPathCharacters, false);
  }
  LogConversion(zelLogger(), before, text);
  path = Path(text, path.GetStyle());
}

}  // namespace zel
