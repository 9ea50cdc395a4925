#include "fs/BasicFileAttributes.h"

#include "foundation/Checks.h"
#include "foundation/Os.h"
#include "foundation/Unicode.h"
#include "os/Environment.h"

#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <nlohmann/json.hpp>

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
