#pragma once

// Helpers that treat a path as plain text whose separator is '/' or '\'. The roots are "/" alone and a drive
// letter with a colon and one backslash ("C:\"). A separator argument of 0 means: guess it from the text.
// None of them touches the file system. Reentrant.

#include <string>
#include <vector>

namespace zel {

// '/', '\' or 0 when the text does not tell.
char GuessPathSeparator(const std::string& path);
wchar_t GuessPathSeparator(const std::wstring& path);

// True when the whole text is a root: "/" or a letter, ':' and '\'.
bool IsRootPath(const std::string& path);
bool IsRootPath(const std::wstring& path);

// Appends the separator unless it is unknown, the path is empty, or the path already ends with it.
void AddTrailingSeparator(std::string& path, char separator);

// Appends the component with one separator between (see the .cpp for the rules on empty texts and on the
// component's own leading separator). Separator 0: guessed from base, then from component, else
// PATH_SEPARATOR_CHAR.
void AppendPathComponent(std::string& base, const std::string& component, char separator);

// Splits off the last component. False, with parent and leaf unchanged, when no separator is given or guessed or
// the path holds none. A root's parent is empty and its leaf is the root itself; a parent keeps its trailing
// separator only when it is a root.
bool SplitPath(const std::string& path, std::string& parent, std::string& leaf, char separator);

// All components, without a leading empty one; other empty components stay. False (vector unchanged) when no
// separator is given or guessed.
bool SplitPathComponents(const std::string& path, std::vector<std::string>& components, char separator);
bool SplitPathComponents(const std::wstring& path, std::vector<std::wstring>& components, wchar_t separator);

}  // namespace zel
