/*
 * Carries the parts of the local file system that need little or no system access: construction,
 * loggers, the choice between listing drives and listing a folder, and fixed answers for
 * operations it refuses. Listing calls end in two helpers, which share one entry routine for
 * filling records and for counting. The refusing overrides throw before touching any argument, so
 * a refused call changes nothing.
 */
#include "fs/WindowsFs.h"

#include "foundation/Checks.h"
#include "os/Environment.h"

#include <boost/make_shared.hpp>

namespace zel {

WindowsFs::WindowsFileRef::WindowsFileRef() = default;

WindowsFs::WindowsFileRef::WindowsFileRef(const Path& path, std::int64_t handle, AccessMode::Type mode)
    : AbstractFileRef(path, handle, mode) {
  // The style argument is left to its default, the style of an empty Path, so the rules applied do
  // not depend on the style of this path.
  ZEL_ASSERT(local::IsValidName(path.GetText()));
}

const LoggerPtr& WindowsFs::WindowsFileRef::zelLogger() {
  // Built on the first call and then shared by all file references, which hold no logger of their
  // own.
  static const LoggerPtr logger = GetNamedLogger("Windows");
  return logger;
}

WindowsFs::WindowsFs(const Path& workingDirectory) : LocalFs(workingDirectory), mLogger(GetNamedLogger("Windows")) {}

WindowsFs::~WindowsFs() = default;

void WindowsFs::SetWorkingDate(std::int64_t) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void WindowsFs::GetVersions(std::vector<std::int64_t>&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::uint64_t WindowsFs::GetCapabilities() {
  return kCapabilities;
}

void WindowsFs::ListDirectory(const Path& path, std::vector<FileStat>& out) {
  ZEL_TRACE();
  // Done ahead of the try block, so entries of an earlier listing are gone even when this one
  // fails.
  out.clear();
  try {
    if (path.IsEmpty()) {
      ZEL_LOG_DEBUG("empty path");
      ListDrivesHelper(out);
    } else {
      ListDirectoryHelper(path, out, true);
    }
  }
  ZEL_CATCH_LOG_AND_RETHROW()
}

std::uint64_t WindowsFs::GetNumItemsInDirectory(const Path& path) {
  ZEL_TRACE();
  // Stays empty because fill is false; the result is the helper's return value. An empty path is
  // not turned into a drive listing here.
  std::vector<FileStat> scratch;
  return ListDirectoryHelper(path, scratch, false);
}

void WindowsFs::SetAttributes(const Path&, const FileStat&, unsigned int) {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

void WindowsFs::CreateJunction(const Path&, const Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::string WindowsFs::GetLinkTarget(const Path&) {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

std::vector<std::string> WindowsFs::ListExtendedAttributes(const Path&) {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

void WindowsFs::SetExtendedAttributes(const Path&, const std::string&, const std::string&) {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

std::string WindowsFs::GetExtendedAttributes(const Path&, const std::string&) {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

bool WindowsFs::ExistsExtendedAttribute(const Path&, const std::string&) {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

void WindowsFs::RemoveExtendedAttributes(const Path&, const std::string&) {
  ZEL_THROW(ExCode::NotImplemented, std::string());
}

AbstractFileRefPtr WindowsFs::CreateFileRef(const Path&, AccessMode::Type) {
  return boost::make_shared<WindowsFileRef>();
}

bool WindowsFs::IsLeftOutOfDriveRoot(const Path& entryPath) {
  return Environment::IsProtectedPath(entryPath);
}

struct dirent* WindowsFs::NextDirectoryEntry(DIR* directory) {
  // The entry belongs to the directory stream and may be overwritten by the next read, so copy
  // what must outlast it.
  return ::readdir(directory);
}

}  // namespace zel
