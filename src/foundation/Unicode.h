#pragma once

// Unicode helpers: UTF-8 <-> wide conversion at the few places that still speak wide text, canonical
// comparison, normalization, UTF-8 validation and right-to-left detection. Free functions without state;
// callable from any thread at once.
//
// Errors common to the functions that hand text to ICU (comparison of non-ASCII text, IsNormalized, Normalize,
// ContainsRtl, IsValidUtf8): a text longer than 2 147 483 647 UTF-16 units (for IsValidUtf8, bytes) throws
// boost::numeric::positive_overflow; scratch space beyond 512 UTF-16 units comes from the private heap, whose
// exhaustion throws zel::Exception 9009. Malformed input is never an error anywhere: it reads as U+FFFD.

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

// Conversions. Malformed input is never an error: each malformed UTF-8 sequence (the maximal ill-formed
// subpart: a stray or missing continuation byte, an overlong form, an encoded surrogate, a value above
// U+10FFFF) and each wide unit that is a surrogate or outside 0..U+10FFFF becomes U+FFFD. On this platform
// every text converts, so the 5007 a failed Windows conversion would throw never arises. Embedded zeros are
// kept. AsWide of wide text returns its argument.
std::string ToUtf8(const std::wstring& text);
std::wstring ToWide(const std::string& text);
std::wstring AsWide(const std::string& text);
const std::wstring& AsWide(const std::wstring& text);

// True when the text is empty or holds no invalid UTF-8 sequence (overlongs, encoded surrogates, values above
// U+10FFFF and truncated sequences are invalid; embedded zeros are not).
bool IsValidUtf8(const std::string& text);

// True when no unit before the terminator is above 127; a null pointer is ASCII. At most the first 1 048 575
// units are examined.
bool IsAscii(const char* text);
bool IsAscii(const wchar_t* text);
bool IsAscii(const std::string& text);
bool IsAscii(const std::wstring& text);

// True when the text is certainly in NFD (decomposed) or NFC (not decomposed): ICU's quick check must answer
// yes ("maybe" and a failed check count as no). ASCII text and a null pointer are normalized. The text ends at
// its first zero unit, the std::string and std::wstring forms included.
bool IsNormalized(const char* text, bool decomposed);
bool IsNormalized(const wchar_t* text, bool decomposed);
bool IsNormalized(const std::string& text, bool decomposed);
bool IsNormalized(const std::wstring& text, bool decomposed);

// Negative, zero or positive as a orders before, equal to or after b. Canonically equivalent texts are equal;
// caseSensitive false folds case (ASCII letters to lower case, others by Unicode default case folding). When
// both texts are ASCII (up to their first zero unit) the C library compares them as zero-terminated strings;
// otherwise ICU compares them canonically in UTF-16 code-unit order. A failure inside ICU is logged at DEBUG
// and answers -1.
int Compare(const std::wstring& a, const std::wstring& b, bool caseSensitive);
int Compare(const std::string& a, const std::string& b, bool caseSensitive);

// The text in NFD (decomposed) or NFC; zel::Exception 5007 with an empty message when ICU fails to
// normalize. ASCII text, text already in the form, and text whose quick check fails come back unchanged
// (the std::string form re-encodes them, so malformed UTF-8 comes out as U+FFFD, except in ASCII text).
std::wstring Normalize(const std::wstring& text, bool decomposed);
std::string Normalize(const std::string& text, bool decomposed);

// True when the text is not purely left-to-right by the bidirectional algorithm (right-to-left or mixed).
// ASCII and empty text are left-to-right; a failed analysis answers false; zel::Exception 9001 when ICU cannot
// make its analysis object.
bool ContainsRtl(const std::wstring& text);
bool ContainsRtl(const std::string& text);

}  // namespace unicode
}  // namespace zel
