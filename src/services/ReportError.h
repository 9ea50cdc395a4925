#pragma once

// zel::ReportError: one error record of a job report (ReportBase.h): what kind of failure it is, its place among
// all stored errors of the process, the file, folder or failure text it concerns, and, for a record made from an
// exception, the exception's code and texts. A plain copyable value without locks; one thread at a time.
//
// It writes itself in the two dialects of the account service: Serialize gives the "/v1.0" object (CamelCase
// keys, with a translation of the path into a short readable category), SerializeV2 the "/v2" object (snake_case
// keys, the type as a name). Neither throws for any content.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace zel {

class Exception;

// The type codes of error records. The numbers travel to the account service ("ErrorType"); "/v2" writes their
// names (ReportError::GetTypeName). Codes outside this range have no name.
namespace ReportErrorType {
enum Type : std::int32_t {
  Unknown = 100,
  ZelException = 101,
  StdException = 102,
  MissingInclusion = 103,
  InaccessibleFileOrFolder = 104,
  MissingFileOrFolder = 105,
  FileIntegrityCheckFailed = 106,
  CrossPlatformIncompatibility = 107,
  FileMissingBlocks = 108,
  SymlinkNotFollowed = 109,
};
}  // namespace ReportErrorType

class ReportError {
 public:
  // Type Unknown (100), index 0, empty path, no details.
  ReportError();
  // Type 101; details "ExCode" (the originating code), "Details" (the full description) and "Description" (the
  // originating frame's message).
  ReportError(const Exception& exception, const std::string& path);
  // Type 102; details "Description" (the what() text).
  ReportError(const std::exception& exception, const std::string& path);
  // The given type with text as the path and no details (jobs use it for failures of the whole job).
  ReportError(std::int32_t type, const std::string& text);
  ReportError(const ReportError&) = default;
  ReportError& operator=(const ReportError&) = default;
  virtual ~ReportError() = default;

  // "/v1.0": "Index", "Path", "Readable" (TranslateMessage of the path), "ErrorType" and, for types 101 and 102
  // only, "Exception" (the details object as it is). Adds to object, which must be an object or null.
  virtual void Serialize(nlohmann::json& object) const;
  // "/v2": "index", "path", "type" (the type's name; left out for a code without one) and, for types 101 and 102
  // only, "exception" with "code", "details" and "description", each present only when the details hold it.
  virtual void SerializeV2(nlohmann::json& object) const;

  // The short category of a failure text: the result of the first of 36 patterns that matches (each a Perl
  // expression matched against the whole text, case-sensitive, "." matching line breaks too), or the text itself
  // with a WARN "could not translate: " line when none does. Any thread.
  static std::string TranslateMessage(const std::string& text);

  // The "/v2" name of a type code; empty for a code outside 100-109.
  static std::string GetTypeName(std::int32_t type);

  std::int32_t mErrorType;  // a ReportErrorType value
  std::int64_t mIndex;      // "Index": set from the process-wide error index when a report stores a copy
  std::string mPath;        // "Path": the file or folder concerned, or the failure text of the whole job
  nlohmann::json mDetails;  // an object; empty unless made from an exception
};

}  // namespace zel
