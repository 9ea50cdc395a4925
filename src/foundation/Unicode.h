#pragma once

// Unicode helpers: UTF-8 <-> wide conversion at the few places that still speak wide text, canonical
// comparison, normalization, UTF-8 validation and right-to-left detection. Free functions without state;
// callable from any thread.

#include <string>

namespace zel {
namespace unicode {

// The wide text type. The interfaces that take wide text were designed around the Windows API, where wchar_t
// is a 16-bit UTF-16 unit. On Linux wchar_t is 32 bits and the operating system speaks UTF-8, so here a
// std::wstring holds UTF-32 (one unit per code point): that is what every wide literal, std::wstring and
// library call on this platform already means, so no caller has to know about a second wide type. Lengths of
// wide text are counted in these units. ICU works on UTF-16, so the functions that call it convert first;
// comparisons still order by UTF-16 code units, as they do on Windows.
using WideChar = wchar_t;
using WideString = std::wstring;

// Conversions. Malformed input is never an error: each malformed sequence becomes U+FFFD. Text that cannot be
// converted at all throws zel::Exception 5007 with an empty message.
std::string ToUtf8(const std::wstring& text);
std::wstring ToWide(const std::string& text);
std::wstring AsWide(const std::string& text);
const std::wstring& AsWide(const std::wstring& text);

// True when the text is empty or holds no invalid UTF-8 sequence.
bool IsValidUtf8(const std::string& text);

// True when no unit before the terminator is above 127; a null pointer is ASCII. At most the first 1 048 575
// units are examined.
bool IsAscii(const char* text);
bool IsAscii(const wchar_t* text);
bool IsAscii(const std::string& text);
bool IsAscii(const std::wstring& text);

// True when the text is certainly in NFD (decomposed) or NFC (not decomposed).
bool IsNormalized(const char* text, bool decomposed);
bool IsNormalized(const wchar_t* text, bool decomposed);
bool IsNormalized(const std::string& text, bool decomposed);
bool IsNormalized(const std::wstring& text, bool decomposed);

// Negative, zero or positive as a orders before, equal to or after b. Canonically equivalent texts are equal;
// caseSensitive false folds case. A failure inside ICU is logged at DEBUG and answers -1.
int Compare(const std::wstring& a, const std::wstring& b, bool caseSensitive);
int Compare(const std::string& a, const std::string& b, bool caseSensitive);

// The text in NFD (decomposed) or NFC; 5007 when ICU fails.
std::wstring Normalize(const std::wstring& text, bool decomposed);
std::string Normalize(const std::string& text, bool decomposed);

// True when the text is not purely left-to-right.
bool ContainsRtl(const std::wstring& text);
bool ContainsRtl(const std::string& text);

}  // namespace unicode
}  // namespace zel
