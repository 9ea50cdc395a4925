#include "fs/BasicFileAttributes.h"

#include "foundation/Checks.h"
#include "foundation/Os.h"
#include "foundation/Unicode.h"
#include "os/Environment.h"

#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>
#include <string_view>

namespace zel {
namespace {

using Json = nlohmann::json;

// The library converts between its number kinds (and from floating point) without a word; metadata values must
// be integers, so anything else gets the library's own type error.
[[noreturn]] void ThrowNotInteger(const char* key, const Json& value) {
  throw Json::type_error::create(
      302, std::string("metadata value of \"") + key + "\" is not an integer, but " + value.type_name(), &value);
}

template <typename Target>
Target ReadInteger(const char* key, const Json& value) {
  if (value.is_number_unsigned()) {
    return boost::numeric_cast<Target>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return boost::numeric_cast<Target>(value.get<std::int64_t>());
  }
  ThrowNotInteger(key, value);
}

template <typename Target>
void ReadMember(const Json& object, const char* key, Target& member, bool& present) {
  const auto it = object.find(key);
  if (it != object.end()) {
    present = true;
    member = ReadInteger<Target>(key, *it);
  }
}

// Reads the text when it has exactly the form ToJson writes and fills the members: the known keys in the written
// order, each once, no blanks, integers of at most 18 plain digits (a minus sign before a time only), a target of
// ASCII without escapes or control characters. False for anything else, the members then partly set: the general
// parser decides what such a text means, so both ways give the same record for every text they both read. The
// restore reads one of these for each row of a snapshot; the general parser builds a whole document for it.
bool ReadAttributesAsWritten(const std::string& text, BasicFileAttributes& attributes) {
  static constexpr std::string_view kKeys[] = {"wattr", "mode", "uid", "gid", "ctime", "mtime", "target"};
  constexpr std::size_t kFirstTime = 4;
  constexpr std::size_t kTarget = 6;
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (p == end || *p++ != '{') {
    return false;
  }
  if (p != end && *p == '}') {
    return p + 1 == end;
  }
  std::size_t next = 0;
  for (;;) {
    if (p == end || *p++ != '"') {
      return false;
    }
    const char* const keyStart = p;
    while (p != end && *p != '"' && *p != '\\') {
      ++p;
    }
    if (p == end || *p != '"') {
      return false;
    }
    const std::string_view key(keyStart, static_cast<std::size_t>(p - keyStart));
    ++p;
    if (p == end || *p++ != ':') {
      return false;
    }
    std::size_t k = next;
    while (k < std::size(kKeys) && key != kKeys[k]) {
      ++k;
    }
    if (k == std::size(kKeys)) {
      return false;
    }
    next = k + 1;
    if (k == kTarget) {
      if (p == end || *p++ != '"') {
        return false;
      }
      const char* const valueStart = p;
      for (; p != end && *p != '"'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '\\') {
          return false;
        }
      }
      if (p == end) {
        return false;
      }
      attributes.mTarget.assign(valueStart, p);
      ++p;
    } else {
      const bool negative = p != end && *p == '-';
      if (negative) {
        if (k < kFirstTime) {
          return false;
        }
        ++p;
      }
      // No leading zero, and no "-0".
      if (p == end || !isDigit(*p) || (*p == '0' && (negative || (p + 1 != end && isDigit(p[1]))))) {
        return false;
      }
      std::uint64_t value = 0;
      int digits = 0;
      for (; p != end && isDigit(*p); ++p) {
        if (++digits > 18) {
          return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
      }
      if (k < kFirstTime) {
        if (value > std::numeric_limits<std::uint32_t>::max()) {
          return false;
        }
        const auto word = static_cast<std::uint32_t>(value);
        switch (k) {
          case 0:
            attributes.mWattr = word;
            attributes.mHasWattr = true;
            break;
          case 1:
            attributes.mMode = word;
            attributes.mHasMode = true;
            break;
          case 2:
            attributes.mUid = word;
            attributes.mHasUid = true;
            break;
          default:
            attributes.mGid = word;
            attributes.mHasGid = true;
            break;
        }
      } else {
        const std::int64_t time = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
        if (k == kFirstTime) {
          attributes.mCtime = time;
          attributes.mHasCtime = true;
        } else {
          attributes.mMtime = time;
          attributes.mHasMtime = true;
        }
      }
    }
    if (p == end) {
      return false;
    }
    if (*p == '}') {
      return p + 1 == end;
    }
    if (*p++ != ',') {
      return false;
    }
  }
}

}  // namespace

BasicFileAttributes::BasicFileAttributes() {
  Reset(true);
}

BasicFileAttributes::BasicFileAttributes(const std::string& json) {
  SetFrom(json);
}

void BasicFileAttributes::Reset(bool forThisHost) {
  mWattr = 0;
  mMode = 0;
  mUid = 0;
  mGid = 0;
  mCtime = 0;
  mMtime = 0;
  mHasWattr = false;
  mHasMode = false;
  mHasUid = false;
  mHasGid = false;
  mHasCtime = false;
  mHasMtime = false;
  mTarget.clear();
  if (forThisHost) {
    mHasCtime = true;
    mHasMtime = true;
    const Os::Type os = Environment::GetOs();
    if (Os::IsUnix(os)) {
      mHasMode = true;
      mHasUid = true;
      mHasGid = true;
    } else if (Os::IsWindows(os)) {
      mHasWattr = true;
    }
  }
}

void BasicFileAttributes::SetFrom(const std::string& json) {
  Reset(false);
  if (ReadAttributesAsWritten(json, *this)) {
    return;
  }
  Reset(false);
  const Json document = Json::parse(json, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    ZEL_LOG_DEBUG("Invalid metadata: " << json);
    ZEL_THROW(ExCode::MalformedData, "Metadata could not be parsed as JSON or not a JSON object");
  }
  ReadMember(document, "wattr", mWattr, mHasWattr);
  ReadMember(document, "mode", mMode, mHasMode);
  ReadMember(document, "uid", mUid, mHasUid);
  ReadMember(document, "gid", mGid, mHasGid);
  ReadMember(document, "ctime", mCtime, mHasCtime);
  ReadMember(document, "mtime", mMtime, mHasMtime);
  const auto target = document.find("target");
  if (target != document.end()) {
    mTarget = target->get<std::string>();
  }
}

std::string BasicFileAttributes::ToJson() const {
  return ToJson(Environment::GetOs());
}

std::string BasicFileAttributes::ToJson(Os::Type os) const {
  // The order of the members is part of the stored form: an ordered object, not the sorted default.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  if (Os::IsWindows(os) && mWattr != 0) {
    document["wattr"] = mWattr;
  }
  if (Os::IsUnix(os)) {
    if (mMode != 0) {
      document["mode"] = mMode;
    }
    document["uid"] = mUid;
    document["gid"] = mGid;
  }
  if (mCtime != 0) {
    document["ctime"] = mCtime;
  }
  if (mMtime != 0) {
    document["mtime"] = mMtime;
  }
  if (!unicode::IsValidUtf8(mTarget)) {
    ZEL_THROW(ExCode::MalformedData, boost::format("Link target is not valid UTF-8 {target=%1%}") % mTarget);
  }
  document["target"] = mTarget;
  return document.dump();
}

bool BasicFileAttributes::EqualsForFile(const BasicFileAttributes& other) const {
  return EqualsForDirectory(other) && mMtime == other.mMtime && mHasCtime == other.mHasCtime &&
         mHasMtime == other.mHasMtime;
}

bool BasicFileAttributes::EqualsForDirectory(const BasicFileAttributes& other) const {
  return mMode == other.mMode && mUid == other.mUid && mGid == other.mGid && mHasMode == other.mHasMode &&
         mHasUid == other.mHasUid && mHasGid == other.mHasGid && mWattr == other.mWattr &&
         mHasWattr == other.mHasWattr && mTarget == other.mTarget;
}

}  // namespace zel
