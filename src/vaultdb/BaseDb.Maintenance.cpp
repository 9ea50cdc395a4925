// BaseDb's maintenance operations and its Unicode collation.

#include "vaultdb/BaseDb.h"

#include "foundation/Checks.h"
#include "foundation/StopWatch.h"
#include "foundation/Unicode.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The test in Reindex is strictly greater, so a run of exactly 300 seconds logs nothing.
constexpr std::int64_t kSlowReindexSeconds = 300;

// Context values that tell the collation which encoding SQLite hands it.
constexpr std::intptr_t kUtf8Context = SQLITE_UTF8;
constexpr std::intptr_t kUtf16Context = SQLITE_UTF16;

// Native-order UTF-16 units to UTF-8. The wide type of this platform holds UTF-32, so the units are decoded here
// (surrogate pairs joined) instead of being read as wchar_t; a lone surrogate becomes U+FFFD in the conversion.
std::string Utf16ToUtf8(const void* text, int bytes) {
  // SQLite gives the length in bytes. An odd trailing byte is dropped by the division, and a zero
  // or negative length gives an empty result.
  const std::size_t count = bytes > 0 ? static_cast<std::size_t>(bytes) / 2 : 0;
  std::wstring codePoints;
  codePoints.reserve(count);
  const unsigned char* raw = static_cast<const unsigned char*>(text);
  auto unitAt = [raw](std::size_t i) {
    char16_t unit;
    std::memcpy(&unit, raw + 2 * i, sizeof unit);  // SQLite does not promise alignment
    return static_cast<std::uint32_t>(unit);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t unit = unitAt(i);
    // The bound on i + 1 keeps a high surrogate in the last position from reading past the buffer;
    // it is then stored alone.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      const std::uint32_t low = unitAt(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
        // increment then skips the low half, which would otherwise be stored a second time.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    codePoints.push_back(static_cast<wchar_t>(unit));
  }
  return zel::unicode::ToUtf8(codePoints);
}

}  // namespace

// Both branches must order text alike, because indexes are sorted by this result. Lengths are in
// bytes and the texts need not end in a zero, so strings are built from pointer and length.
int UnicodeNoCaseCompare(void* context, int length1, const void* text1, int length2, const void* text2) {
  if (reinterpret_cast<std::intptr_t>(context) == kUtf8Context) {
    const std::string first(static_cast<const char*>(text1), length1 > 0 ? static_cast<std::size_t>(length1) : 0);
    const std::string second(static_cast<const char*>(text2), length2 > 0 ? static_cast<std::size_t>(length2) : 0);
    return zel::unicode::Compare(first, second, false);
  }
  return zel::unicode::Compare(Utf16ToUtf8(text1, length1), Utf16ToUtf8(text2, length2), false);
}

// SQLite refuses to vacuum inside an open transaction, which shows here as false.
bool BaseDb::Vacuum() {
  if (mDb == nullptr) {
    ZEL_LOG_INFO("database is not open");
    return false;
  }
  return sqlite3_exec(mDb, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool BaseDb::Analyze() {
  if (mDb == nullptr) {
    ZEL_LOG_INFO("database is not open");
    return false;
  }
  return sqlite3_exec(mDb, "ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// True needs both a completed check and a single "ok" row, so false can also mean that the check
// could not run. The quick form skips comparing index content with the tables.
bool BaseDb::IntegrityCheck(bool quick) {
  if (mDb == nullptr) {
    ZEL_LOG_INFO("database is not open");
    return false;
  }
  // The check reports problems as rows, not as an error: only a lone "ok" means a sound database.
  struct Answer {
    int rows = 0;
    bool firstIsOk = false;
  } answer;
  auto collect = [](void* out, int columns, char** values, char**) {
    Answer& seen = *static_cast<Answer*>(out);
    // Only the first row is compared; later ones just raise the count. One row with a problem text
    // gives rows 1 and firstIsOk false, hence a failed check.
    if (seen.rows++ == 0) {
      seen.firstIsOk = columns == 1 && values[0] != nullptr && std::strcmp(values[0], "ok") == 0;
    }
    // Any other value would make sqlite3_exec abort the query.
    return 0;
  };
  const char* sql = quick ? "PRAGMA quick_check;" : "PRAGMA integrity_check;";
  if (sqlite3_exec(mDb, sql, collect, &answer, nullptr) != SQLITE_OK) {
    return false;
  }
  return answer.rows == 1 && answer.firstIsOk;
}

// Indexes keep the order their collation had when they were written, so a change in how NOCASE
// compares calls for this rebuild.
bool BaseDb::Reindex() {
  ZEL_TRACE();
  if (mDb == nullptr) {
    ZEL_LOG_INFO("database is not open");
    return false;
  }
  zel::StopWatch watch;
  watch.Start();
  const int result = sqlite3_exec(mDb, "REINDEX;", nullptr, nullptr, nullptr);
  watch.Stop();
  if (watch.GetElapsedSeconds() > kSlowReindexSeconds) {
    ZEL_LOG_WARN("reindex duration: " << watch.GetElapsedSeconds());
  }
  return result == SQLITE_OK;
}

// Meant for use while another thread runs a statement, which then fails with SQLITE_INTERRUPT. The
// connection must stay open until this call returns.
void BaseDb::Interrupt() {
  if (mDb == nullptr) {
    ZEL_LOG_INFO("database is not open");
    return;
  }
  sqlite3_interrupt(mDb);
}

// Replaces any busy handler set before; zero or less makes a locked database fail at once.
void BaseDb::SetBusyTimeout(int milliseconds) {
  if (mDb == nullptr) {
    ZEL_LOG_INFO("database is not open");
    return;
  }
  sqlite3_busy_timeout(mDb, milliseconds);
}

// Replaces SQLite's built-in NOCASE, which folds ASCII letters only, for this connection alone.
// Every connection that writes indexes using it needs the same collation. Open sets mIsOpen before
// its hooks run, so the assertion holds inside them.
void BaseDb::SetupUnicodeCollation() {
  ZEL_ASSERT(mIsOpen);
  int result = sqlite3_create_collation(mDb, "NOCASE", SQLITE_UTF8, reinterpret_cast<void*>(kUtf8Context),
                                        &UnicodeNoCaseCompare);
  ZEL_ASSERT(0 == result);
  // SQLITE_UTF16 means native byte order, which is what Utf16ToUtf8 reads.
  result = sqlite3_create_collation(mDb, "NOCASE", SQLITE_UTF16, reinterpret_cast<void*>(kUtf16Context),
                                    &UnicodeNoCaseCompare);
  ZEL_ASSERT(0 == result);
}
