/*
 * Turns one failure into a record and writes that record in both dialects of the account service.
 * The constructors choose the type code and fill the details object, and the two serialisations
 * later read the same fields, so nothing is formatted until a report is sent. Only "/v1.0" runs
 * the path through the translation table; "/v2" sends the type's name instead. Whether exception
 * details are written depends on the type code alone, not on what the details hold. The compiled
 * patterns are shared by the whole process and are not changed after they are built.
 */
#include "services/ReportError.h"

#include "foundation/Checks.h"
#include "foundation/Exception.h"

#include <boost/regex.hpp>

#include <array>
#include <utility>
#include <vector>

namespace zel {

namespace {

// One row of the translation table. The array's size is written out, so it must change together
// with the rows: a surplus row does not compile, while a missing one would leave null pointers for
// the regex constructor to read.
struct Translation {
  const char* pattern;
  const char* result;
};

// Tried in this order; the first match wins, so the specific upload failures come before the general one.
constexpr std::array<Translation, 36> kTranslations{{
    {"^.*ssl connect error.*$", "NB SSL connect error"},
    {"^.*failed to upload.*Http 400.*$", "NB Failed to upload bundles - HTTP 400"},
    {"^.*failed to upload.*connect to server.*$", "NB Failed to upload bundles - Server connection"},
    {"^.*failed to upload one or more file data bundles.*timeout.*$", "NB Failed to upload bundles - Timeout"},
    {"^.*failed to upload one or more file data bundles.*hash.*$", "NB Failed to upload bundles - Mismatched hash"},
    {"^.*failed to upload one or more file data bundles.*(File not found). uploading bundle file.*$",
     "NB Failed to upload bundles - File not found"},
    {"^.*Failed to upload one or more file data bundles: Error 4010 uploading bundle file.*$",
     "NB Failed to upload bundles - Error 4010"},
    {"^.*Failed to upload one or more file data bundles:.*HTTP 408.*$", "NB Failed to upload bundles - HTTP 408"},
    {"^.*failed to upload one or more file data bundles.*$", "NB Failed to upload bundles"},
    {"^.*NimbaraConnection.*HTTP 401.*$", "NB Auth Error - HTTP 401"},
    {"^.*NimbaraConnection.*HTTP 413.*$", "NB Rate Limiting - HTTP 413"},
    {"^.*NimbaraConnection.*HTTP 408.*$", "NB Request Timeout - HTTP"},
    {"^.*CurlEasyPerformWrapper.*Timeout was reached.*$", "VQ No InternalNet"},
    {"^.*CurlEasyPerformWrapper.*connect to server.*$", "VQ Server connection issue"},
    {"^.*VaultBackupEngine.*resolve host name.*$", "VQ Could not resolve host name"},
    {"^.*CurlEasyPerformWrapper.*Invalid snapshot.*$", "VQ Invalid snapshot"},
    {"^.*CurlEasyPerformWrapper.*Failed sending data to the peer.*$", "Degraded Network - Error Sending Data To Peer"},
    {"^.*CurlEasyPerformWrapper.*Failure when receiving data from the peer.*$",
     "Degraded Network - Error Receiving Data From Peer"},
    {"^.*Error while uploading an object.*HTTP 504.*$", "Degraded Network - Gateway Timeout - HTTP 504"},
    {"^.*VaultDbManager.*disk space.*$", "User - Insufficient Disk Space for vault download"},
    {"^.*VerifyFreeSpace.*disk space.*$", "User - Insufficient Disk Space"},
    {"^.*VerifyFreeSpace.*inodes.*$", "User - Insufficient i-nodes"},
    {"^.*MemoryBuffer.*$", "ORX - Memory Buffer Error"},
    {"^.*database request failed.*$", "ORX - Database Request Failed"},
    {"^.*unable to open database file.*$", "ORX - Unable to open database file"},
    {"^.*AfsRecursiveIterator.*$", "ORX - AfsRecursiveIterator"},
    {"^.*Failed to close part while compressing.*$", "ORX - Database Compression Error"},
    {"^.*Database disk image is malformed.*$", "ORX - Database disk image is malformed"},
    {"^.*statcontainer.*invalid snapshot id and engine.*$", "ORX - Invalid Snapshot"},
    {"^.*CreateFs.*invalid snapshot id and engine.*$", "ORX - Missing Container"},
    {"^.*Archiver.*Failed to read archive.*backup.db.gz.*$", "ORX - Failure to read archived db"},
    {"^.*Missing password for encrypted volume.*$", "ORX - Missing password for encrypted volume"},
    {"^.*Backup configuration not found.*$", "ORX - Backup configuration not found"},
    {"^.*container.*does not exist.*$", "ORX - Container does not exist"},
    {"^.*not following symlink.*$", "ORX - Symlink stored but not followed"},
    {"^.*duplicate current file name flag ignored.*$", "ORX - duplicate file name flag ignored"},
}};

// Compiled once, on first use (a function-local static is initialised once across threads). mod_s makes "."
// match line breaks whatever the match flags say.
const std::vector<std::pair<boost::regex, std::string>>& CompiledTranslations() {
  // Compiling all the patterns is costly, so the first caller pays for it and later callers get
  // the same vector. Matching only reads the expressions, which lets several threads use them at
  // once. If a pattern fails to compile, the exception leaves the static uninitialised and the
  // next call tries again.
  static const std::vector<std::pair<boost::regex, std::string>> compiled = [] {
    std::vector<std::pair<boost::regex, std::string>> list;
    list.reserve(kTranslations.size());
    for (const Translation& entry : kTranslations) {
      list.emplace_back(boost::regex(entry.pattern, boost::regex::perl | boost::regex::mod_s), entry.result);
    }
    return list;
  }();
  return compiled;
}

// Indexed by type code minus 100, so the order must follow ReportErrorType: code 105 gives index
// 5, "MissingFileOrFolder". A new code needs its name at the same position, and the upper bound in
// GetTypeName must move with it.
constexpr std::array<const char*, 10> kTypeNames{
    "Unknown",
    "ZelException",
    "StdException",
    "MissingInclusion",
    "InaccessibleFileOrFolder",
    "MissingFileOrFolder",
    "FileIntegrityCheckFailed",
    "CrossPlatformIncompatibility",
    "FileMissingBlocks",
    "SymlinkNotFollowed",
};

// Both serialisations use this test. A record made with the type-and-text constructor and code 101
// or 102 therefore still gets an exception member, which is then an empty object.
bool CarriesException(std::int32_t type) {
  return type == ReportErrorType::ZelException || type == ReportErrorType::StdException;
}

}  // namespace

ReportError::ReportError() : mErrorType(ReportErrorType::Unknown), mIndex(0), mDetails(nlohmann::json::object()) {}

ReportError::ReportError(const Exception& exception, const std::string& path)
    : mErrorType(ReportErrorType::ZelException), mIndex(0), mPath(path), mDetails(nlohmann::json::object()) {
  // These keys are the "/v1.0" names and are sent unchanged there; SerializeV2 looks them up by
  // the same spelling, so renaming one here silently drops it from "/v2".
  mDetails["ExCode"] = static_cast<std::int32_t>(exception.GetOriginatingErrorCode());
  mDetails["Details"] = exception.GetFullDescription();
  mDetails["Description"] = exception.GetOriginatingDescription();
}

ReportError::ReportError(const std::exception& exception, const std::string& path)
    : mErrorType(ReportErrorType::StdException), mIndex(0), mPath(path), mDetails(nlohmann::json::object()) {
  mDetails["Description"] = std::string(exception.what());
}

// The text lands in mPath, so a failure of the whole job passes through TranslateMessage just as a
// file path does.
ReportError::ReportError(std::int32_t type, const std::string& text)
    : mErrorType(type), mIndex(0), mPath(text), mDetails(nlohmann::json::object()) {}

void ReportError::Serialize(nlohmann::json& object) const {
  object["Index"] = mIndex;
  object["Path"] = mPath;
  object["Readable"] = TranslateMessage(mPath);
  object["ErrorType"] = mErrorType;
  if (CarriesException(mErrorType)) {
    // mDetails is a public field, so a value that is no longer an object is replaced by an empty
    // one to keep the member's shape.
    object["Exception"] = mDetails.is_object() ? mDetails : nlohmann::json::object();
  }
}

void ReportError::SerializeV2(nlohmann::json& object) const {
  object["index"] = mIndex;
  object["path"] = mPath;
  const std::string name = GetTypeName(mErrorType);
  // A code outside the known range has no name; the member is then left out instead of being sent
  // as an empty string.
  if (!name.empty()) {
    object["type"] = name;
  }
  if (CarriesException(mErrorType)) {
    nlohmann::json exception = nlohmann::json::object();
    if (mDetails.is_object()) {
      // Renames the detail keys for "/v2" and copies only those present. A record made from a
      // standard exception holds just "Description", so its "exception" object has the single
      // member "description".
      for (const auto& [from, to] :
           {std::pair{"ExCode", "code"}, {"Details", "details"}, {"Description", "description"}}) {
        if (const auto found = mDetails.find(from); found != mDetails.end()) {
          exception[to] = *found;
        }
      }
    }
    object["exception"] = std::move(exception);
  }
}

std::string ReportError::TranslateMessage(const std::string& text) {
  // Table order decides the result. For "failed to upload one or more file data bundles: timeout"
  // the first three patterns do not match and the fourth gives "NB Failed to upload bundles -
  // Timeout"; the general upload pattern further down would match too but is not reached.
  for (const auto& [pattern, result] : CompiledTranslations()) {
    // The try block sits inside the loop so that a pattern the matcher abandons costs only that
    // pattern, and the remaining ones are still tried.
    try {
      if (boost::regex_match(text, pattern)) {
        return result;
      }
    } catch (const std::runtime_error& e) {
      // The matcher gives up on texts whose backtracking grows too large; such a pattern counts as no match.
      ZEL_LOG_DEBUG("translation pattern skipped: " << e.what());
    }
  }
  ZEL_LOG_WARN("could not translate: " << text);
  return text;
}

std::string ReportError::GetTypeName(std::int32_t type) {
  // Keeps the subtraction below within the array, as the code is a plain integer that callers may
  // set to any value.
  if (type < ReportErrorType::Unknown || type > ReportErrorType::SymlinkNotFollowed) {
    return std::string();
  }
  return kTypeNames[static_cast<std::size_t>(type - ReportErrorType::Unknown)];
}

}  // namespace zel
