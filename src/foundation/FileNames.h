#pragma once

// Long file names. On Windows a path of 248 characters or more must be handed to the file functions in its
// extended-length form ("\\?\C:\..." or "\\?\UNC\server\..."); every caller that passes a path to a file
// function turns it into that form first. Linux has no such limit on paths, so here the form is the path itself.
//
// Free functions without state; callable from any thread. They log the path at TRACE and throw nothing of
// their own (only what log4cxx may throw while logging).

#include <string>

namespace zel {
namespace windows {

// The extended-length form of a wide path: the identity on this platform. Logs "path: " and the path in UTF-8
// at TRACE.
std::wstring FilePathToExtendedPath(const std::wstring& path);

// The same for a path in its native UTF-8 text. Linux file names are bytes and need not be valid UTF-8; this
// form hands them on untouched, where a trip through wide text would replace malformed bytes by U+FFFD.
std::string FilePathToExtendedPath(const std::string& path);

}  // namespace windows
}  // namespace zel
