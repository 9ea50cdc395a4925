#include "foundation/ScopeScript.h"

#include "foundation/Checks.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <system_error>

namespace zel {

ScopeScript::ScopeScript(const std::string& path, const std::string& contents) : mPath(path) {
  if (!contents.empty()) {
    Update(contents);
  }
}

ScopeScript::~ScopeScript() {
  boost::system::error_code error;
  boost::filesystem::remove(boost::filesystem::path(mPath), error);
  if (error) {
    try {
      ZEL_LOG_WARN("Script file not removed {path=" << mPath << ", error=" << error.message() << "}");
    } catch (...) {
      // A destructor must not throw; the file stays behind.
    }
  }
}

void ScopeScript::AppendLine(const std::string& line) {
  mLines.push_back(line);
}

void ScopeScript::Update(const std::string& contents) {
  std::string text;
  if (contents.empty()) {
    for (const std::string& line : mLines) {
      text += line;
      text += "\r\n";
    }
  } else {
    mLines.clear();
    text = contents;
  }
  mContents = text;

  boost::filesystem::remove(boost::filesystem::path(mPath));
  ZEL_LOG_DEBUG("script " << mPath << " contents:\n" << mContents);
  // The write is atomic, so false means nothing is at the path; the existence check also covers a file
  // removed by someone else meanwhile.
  const bool written = WriteWholeFile(mContents, Path(mPath), true);
  boost::system::error_code error;
  if (!written || !boost::filesystem::exists(boost::filesystem::path(mPath), error)) {
    ZEL_THROW(ExCode::DiskWrite, boost::format("Disk write failure: \"%1%\"") % mPath);
  }
}

void ScopeScript::Clear() {
  boost::filesystem::remove(boost::filesystem::path(mPath));
  mLines.clear();
  mContents.clear();
}

}  // namespace zel
