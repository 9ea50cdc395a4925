#include "foundation/Unicode.h"

#include "foundation/Checks.h"
#include "foundation/ExCode.h"
#include "foundation/Log.h"
#include "foundation/PrivateHeap.h"

#include <unicode/stringoptions.h>
#include <unicode/ubidi.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <boost/numeric/conversion/cast.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <type_traits>

// Wide text is UTF-32 here (see Unicode.h); every conversion below relies on it.
static_assert(sizeof(wchar_t) == 4, "wide text must hold one code point per unit");

namespace zel {
namespace unicode {
namespace {

// Sources of code points. Next reads the code point at i and moves i past it; a malformed sequence reads as
// U+FFFD, so no conversion ever fails on its input.

// UTF-8: each maximal ill-formed subpart (a stray or missing continuation byte, an overlong form, an encoded
// surrogate, a value above U+10FFFF) is one U+FFFD, as the Unicode standard recommends.
struct Utf8Text {
  explicit Utf8Text(const std::string& text)
      : data(reinterpret_cast<const std::uint8_t*>(text.data())), size(text.size()) {}
  Utf8Text(const char* text, std::size_t length) : data(reinterpret_cast<const std::uint8_t*>(text)), size(length) {}

  UChar32 Next(std::size_t& i) const {
    UChar32 c;
    U8_NEXT_OR_FFFD(data, i, size, c);
    return c;
  }

  const std::uint8_t* data;
  std::size_t size;
};

// UTF-32 in wchar_t: a surrogate or a unit outside 0..U+10FFFF (wchar_t is signed) is malformed.
struct WideText {
  explicit WideText(const std::wstring& text) : data(text.data()), size(text.size()) {}
  WideText(const wchar_t* text, std::size_t length) : data(text), size(length) {}

  UChar32 Next(std::size_t& i) const {
    const auto unit = static_cast<std::uint32_t>(data[i++]);
    return unit <= 0x10FFFF && !U_IS_SURROGATE(unit) ? static_cast<UChar32>(unit) : 0xFFFD;
  }

  const wchar_t* data;
  std::size_t size;
};

struct Utf16Text {
  UChar32 Next(std::size_t& i) const {
    UChar32 c;
    U16_NEXT_OR_FFFD(data, i, size, c);
    return c;
  }

  const UChar* data;
  std::size_t size;
};

template <typename Source>
std::string EncodeUtf8(const Source& source) {
  // Sizing first lets the result be written in place: no scratch buffer, whatever the length.
  std::size_t length = 0;
  for (std::size_t i = 0; i < source.size;) {
    const UChar32 c = source.Next(i);  // the ICU macros read their argument more than once
    length += U8_LENGTH(c);
  }
  std::string result(length, '\0');
  std::size_t out = 0;
  for (std::size_t i = 0; i < source.size;) {
    const UChar32 c = source.Next(i);
    U8_APPEND_UNSAFE(result.data(), out, c);
  }
  return result;
}

template <typename Source>
std::wstring EncodeWide(const Source& source) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < source.size;) {
    source.Next(i);
    ++length;
  }
  std::wstring result(length, L'\0');
  std::size_t out = 0;
  for (std::size_t i = 0; i < source.size;) {
    result[out++] = static_cast<wchar_t>(source.Next(i));
  }
  return result;
}

struct HeapRelease {
  // Released without wiping: the text it held also lives in the caller's strings and in the result, which
  // are not wiped either.
  void operator()(void* block) const noexcept { PrivateHeap::Release(block); }
};

template <typename Unit>
using HeapUnits = std::unique_ptr<Unit[], HeapRelease>;

template <typename Unit>
HeapUnits<Unit> AllocateUnits(std::size_t count) {
  void* block = count <= SIZE_MAX / sizeof(Unit) ? PrivateHeap::Allocate(count * sizeof(Unit)) : nullptr;
  if (block == nullptr) {
    ZEL_THROW(ExCode::OutOfMemory, "Out of memory");
  }
  return HeapUnits<Unit>(static_cast<Unit*>(block));
}

// The UTF-16 form of a text, as ICU takes it: in place up to 512 units (names and paths, the common case, need
// no heap), on the private heap beyond.
class Utf16Buffer {
 public:
  template <typename Source>
  explicit Utf16Buffer(const Source& source) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < source.size;) {
      const UChar32 c = source.Next(i);  // the ICU macros read their argument more than once
      size += U16_LENGTH(c);
    }
    if (size > kLocalUnits) {
      mHeap = AllocateUnits<UChar>(size);
      mData = mHeap.get();
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < source.size;) {
      const UChar32 c = source.Next(i);
      U16_APPEND_UNSAFE(mData, out, c);
    }
    mSize = size;
  }

  Utf16Buffer(const Utf16Buffer&) = delete;
  Utf16Buffer& operator=(const Utf16Buffer&) = delete;

  const UChar* Data() const { return mData; }
  std::size_t Size() const { return mSize; }
  // The length as ICU counts it; boost::numeric::positive_overflow beyond 2^31 - 1 units.
  std::int32_t Length() const { return boost::numeric_cast<std::int32_t>(mSize); }
  Utf16Text Text() const { return Utf16Text{mData, mSize}; }

 private:
  static constexpr std::size_t kLocalUnits = 512;

  UChar mLocal[kLocalUnits];
  HeapUnits<UChar> mHeap;
  UChar* mData = mLocal;
  std::size_t mSize = 0;
};

// The ASCII fast path of Compare works over the whole length, not up to the first zero unit: texts that differ
// only after an embedded zero (the database collation hands over exact lengths) must not compare equal.
template <typename Text>
bool IsWhollyAscii(const Text& text) {
  for (const auto unit : text) {
    if (unit < 0 || unit > 127) {
      return false;
    }
  }
  return true;
}

// Folding to lower case, as ICU's case folding does, keeps the order of ASCII texts the same on both paths.
template <typename Text>
int CompareAscii(const Text& a, const Text& b, bool caseSensitive) {
  const auto fold = [caseSensitive](auto unit) -> int {
    const int value = static_cast<int>(unit);
    return !caseSensitive && value >= 'A' && value <= 'Z' ? value - 'A' + 'a' : value;
  };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int difference = fold(a[i]) - fold(b[i]);
    if (difference != 0) {
      return difference;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <typename Char>
bool IsAsciiUnits(const Char* text) {
  if (text == nullptr) {
    return true;
  }
  // Only the first 2^20 - 1 units are looked at: the test guards fast paths, and a text that is ASCII that far
  // is taken to be ASCII rather than scanned to its end.
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  for (std::size_t count = 1; count < kLimit; ++count) {
    const auto unit = static_cast<std::make_unsigned_t<Char>>(text[count - 1]);
    if (unit == 0) {
      return true;
    }
    if (unit > 127) {
      return false;
    }
  }
  return true;
}

const UNormalizer2* GetNormalizer(bool decomposed, UErrorCode& status) {
  return decomposed ? unorm2_getNFDInstance(&status) : unorm2_getNFCInstance(&status);
}

// UNORM_MAYBE is not a yes: the callers want certainty.
bool IsNormalizedUtf16(const Utf16Buffer& text, bool decomposed) {
  const std::int32_t length = text.Length();
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = GetNormalizer(decomposed, status);
  if (U_FAILURE(status)) {
    return false;
  }
  const UNormalizationCheckResult check = unorm2_quickCheck(normalizer, text.Data(), length, &status);
  return U_SUCCESS(status) && check == UNORM_YES;
}

// The normalized units; null units when the text stands as it is (already in the form, or the quick check
// failed and cannot tell).
struct Normalized {
  HeapUnits<UChar> units;
  std::size_t size = 0;
};

Normalized Normalize(const Utf16Buffer& text, bool decomposed) {
  Normalized result;
  const std::int32_t length = text.Length();
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = GetNormalizer(decomposed, status);
  if (U_FAILURE(status)) {
    return result;
  }
  const UNormalizationCheckResult check = unorm2_quickCheck(normalizer, text.Data(), length, &status);
  if (U_FAILURE(status) || check == UNORM_YES) {
    return result;
  }
  // NFD grows UTF-16 text at most fourfold and NFC threefold, so one attempt always has room.
  const std::int32_t capacity = boost::numeric_cast<std::int32_t>(text.Size() * 4);
  result.units = AllocateUnits<UChar>(text.Size() * 4);
  const std::int32_t written = unorm2_normalize(normalizer, text.Data(), length, result.units.get(), capacity, &status);
  if (U_FAILURE(status)) {
    ZEL_THROW(ExCode::MalformedData, "");
  }
  result.size = static_cast<std::size_t>(written);
  return result;
}

// Canonical equivalence, ordered by UTF-16 code units (no code-point-order option) as on Windows.
int CanonicalCompareUstring(const Utf16Buffer& left, const Utf16Buffer& right, bool caseSensitive) {
  const std::uint32_t options = caseSensitive ? 0 : U_COMPARE_IGNORE_CASE;
  const std::int32_t leftLength = left.Length();
  const std::int32_t rightLength = right.Length();
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t result = unorm_compare(left.Data(), leftLength, right.Data(), rightLength, options, &status);
  if (U_SUCCESS(status)) {
    return result;
  }
  ZEL_LOG_DEBUG("A value failed unicode comparison: left = (" << EncodeUtf8(left.Text()) << "), right = ("
                                                              << EncodeUtf8(right.Text()) << "), error code = ("
                                                              << u_errorName(status) << ")");
  return -1;
}

struct BidiClose {
  void operator()(UBiDi* bidi) const noexcept { ubidi_close(bidi); }
};

bool ContainsRtl(const Utf16Buffer& text) {
  if (text.Size() == 0) {
    return false;
  }
  const std::int32_t length = text.Length();
  UBiDi* bidi = ubidi_open();
  ZEL_ASSERT_NOT_NULL(bidi);
  const std::unique_ptr<UBiDi, BidiClose> closer(bidi);
  UErrorCode status = U_ZERO_ERROR;
  ubidi_setPara(bidi, text.Data(), length, UBIDI_DEFAULT_LTR, nullptr, &status);
  return U_SUCCESS(status) && ubidi_getDirection(bidi) != UBIDI_LTR;
}

}  // namespace

std::string ToUtf8(const std::wstring& text) {
  return EncodeUtf8(WideText(text));
}

std::wstring ToWide(const std::string& text) {
  return EncodeWide(Utf8Text(text));
}

std::wstring AsWide(const std::string& text) {
  return ToWide(text);
}

const std::wstring& AsWide(const std::wstring& text) {
  return text;
}

bool IsValidUtf8(const std::string& text) {
  if (text.empty()) {
    return true;
  }
  // A pre-flight: ICU only measures, and reports an ill-formed sequence as U_INVALID_CHAR_FOUND. Its usual
  // buffer-overflow status says nothing about validity.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, text.data(), boost::numeric_cast<std::int32_t>(text.size()), &status);
  return status != U_INVALID_CHAR_FOUND;
}

bool IsAscii(const char* text) {
  return IsAsciiUnits(text);
}

bool IsAscii(const wchar_t* text) {
  return IsAsciiUnits(text);
}

bool IsAscii(const std::string& text) {
  return IsAsciiUnits(text.c_str());
}

bool IsAscii(const std::wstring& text) {
  return IsAsciiUnits(text.c_str());
}

bool IsNormalized(const char* text, bool decomposed) {
  if (IsAscii(text)) {
    return true;
  }
  return IsNormalizedUtf16(Utf16Buffer(Utf8Text(text, std::strlen(text))), decomposed);
}

bool IsNormalized(const wchar_t* text, bool decomposed) {
  if (IsAscii(text)) {
    return true;
  }
  return IsNormalizedUtf16(Utf16Buffer(WideText(text, std::wcslen(text))), decomposed);
}

bool IsNormalized(const std::string& text, bool decomposed) {
  return IsNormalized(text.c_str(), decomposed);
}

bool IsNormalized(const std::wstring& text, bool decomposed) {
  return IsNormalized(text.c_str(), decomposed);
}

int Compare(const std::wstring& a, const std::wstring& b, bool caseSensitive) {
  if (IsWhollyAscii(a) && IsWhollyAscii(b)) {
    return CompareAscii(a, b, caseSensitive);
  }
  return CanonicalCompareUstring(Utf16Buffer(WideText(a)), Utf16Buffer(WideText(b)), caseSensitive);
}

int Compare(const std::string& a, const std::string& b, bool caseSensitive) {
  if (IsWhollyAscii(a) && IsWhollyAscii(b)) {
    return CompareAscii(a, b, caseSensitive);
  }
  return CanonicalCompareUstring(Utf16Buffer(Utf8Text(a)), Utf16Buffer(Utf8Text(b)), caseSensitive);
}

std::wstring Normalize(const std::wstring& text, bool decomposed) {
  if (IsAscii(text)) {
    return text;
  }
  const Normalized normalized = Normalize(Utf16Buffer(WideText(text)), decomposed);
  if (!normalized.units) {
    return text;
  }
  return EncodeWide(Utf16Text{normalized.units.get(), normalized.size});
}

std::string Normalize(const std::string& text, bool decomposed) {
  if (IsAscii(text)) {
    return text;
  }
  const Utf16Buffer buffer{Utf8Text(text)};
  const Normalized normalized = Normalize(buffer, decomposed);
  if (!normalized.units) {
    // Re-encoded rather than returned as is, so that malformed sequences come out as U+FFFD here too.
    return EncodeUtf8(buffer.Text());
  }
  return EncodeUtf8(Utf16Text{normalized.units.get(), normalized.size});
}

bool ContainsRtl(const std::wstring& text) {
  if (IsAscii(text)) {
    return false;
  }
  return ContainsRtl(Utf16Buffer(WideText(text)));
}

bool ContainsRtl(const std::string& text) {
  if (IsAscii(text)) {
    return false;
  }
  return ContainsRtl(Utf16Buffer(Utf8Text(text)));
}

}  // namespace unicode
}  // namespace zel
