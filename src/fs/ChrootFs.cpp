/*
 * Redirects reads of live paths to a copy under mRoot by mapping the argument and handing it to
 * the WindowsFs method of the same name. Results that carry paths go the other way: WindowsFs
 * fills them with paths of the copy, and UnchrootPath turns these into live ones before the caller
 * sees them. An override that skipped either step would mix live and copy paths.
 */
#include "fs/ChrootFs.h"

#include "foundation/Checks.h"

namespace zel {
namespace {

// The separator of a root path is part of the root itself, so only other paths lose theirs.
Path WithoutTrailingSeparator(Path path) {
  if (!path.IsRoot()) {
    path.RemoveTrailingSeparator();
  }
  return path;
}

}  // namespace

ChrootFs::ChrootFs(const Path& root, const Path& workingDirectory)
    : WindowsFs(workingDirectory), mRoot(WithoutTrailingSeparator(root)), mChrootLogger(GetNamedLogger("Chroot")) {}

ChrootFs::~ChrootFs() = default;

Path ChrootFs::ChrootPath(const Path& path) const {
  if (path.IsEmpty()) {
    // Called for the exception it raises on an empty path; the result is not used.
    path.GetRoot();  // 9013: the view has no drive list
  }
  if (path.GetStyle() == mRoot.GetStyle() && mRoot.IsAncestorOf(path)) {
    return path;
  }
  Path mapped = mRoot;
  if (mRoot.GetStyle() == PathStyle::Windows) {
    const char letter = path.GetDriveLetter();
    Path rest = path;
    rest.RemoveDriveLetter();
    mapped /= letter;
    mapped /= rest;
  } else {
    mapped /= Absolute(path, mWorkingDirectory);
  }
  return WithoutTrailingSeparator(mapped);
}

Path ChrootFs::UnchrootPath(const Path& path) const {
  // With / as the root, cutting the root's length plus one would turn /home into ome, so such
  // paths are returned whole.
  if (path.GetStyle() != mRoot.GetStyle() || !mRoot.IsAncestorOf(path) || mRoot.IsRoot()) {
    return path;
  }
  const std::string text = path.GetText();
  // The extra one skips the separator: with the root /snap (length 5), /snap/home/a.txt is cut at
  // 6 and leaves home/a.txt. The root itself leaves an empty rest.
  const std::string rest = text.size() > mRoot.GetLength() + 1 ? text.substr(mRoot.GetLength() + 1) : std::string();
  if (mRoot.GetStyle() != PathStyle::Windows) {
    return Path("/" + rest, mRoot.GetStyle());
  }
  if (rest.empty()) {
    return path;  // the root itself names no drive
  }
  // The first component is the drive's letter; what follows it and its separator is the path on that drive.
  Path live(rest.substr(0, 1) + ":\\", PathStyle::Windows);
  // For D:\snap\C\Users\a.txt the rest is C\Users\a.txt; dropping its first two characters leaves
  // Users\a.txt to append to C:\. A rest of just C adds nothing.
  if (rest.size() > 2) {
    live /= rest.substr(2).c_str();
  }
  return live;
}

void ChrootFs::SetWorkingDate(std::int64_t) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void ChrootFs::GetVersions(std::vector<std::int64_t>&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

bool ChrootFs::Stat(AbstractFileRefPtr ref, FileStat& out) {
  const bool found = WindowsFs::Stat(ref, out);
  // The reference already holds a mapped path, so only the reported path needs translating.
  out.mPath = UnchrootPath(out.mPath);
  return found;
}

bool ChrootFs::Stat(const Path& path, FileStat& out) {
  ZEL_TRACE();
  // The status of a root is that of the live root.
  const bool found = WindowsFs::Stat(path.IsRoot() ? path : ChrootPath(path), out);
  out.mPath = UnchrootPath(out.mPath);
  return found;
}

std::uint64_t ChrootFs::GetNumItemsInDirectory(const Path& path) {
  ZEL_TRACE();
  return WindowsFs::GetNumItemsInDirectory(ChrootPath(path));
}

void ChrootFs::ListDirectory(const Path& path, std::vector<FileStat>& out) {
  ZEL_TRACE();
  // Clearing out first and listing into a local vector leaves out empty when the mapping or the
  // listing throws.
  out.clear();
  std::vector<FileStat> entries;
  WindowsFs::ListDirectory(ChrootPath(path), entries);
  out.reserve(entries.size());
  for (FileStat& entry : entries) {
    entry.mPath = UnchrootPath(entry.mPath);
    ZEL_LOG_TRACE("unchrooted filename: " << entry.mPath);
    out.push_back(std::move(entry));
  }
}

void ChrootFs::Copy(const Path& from, const Path& to) {
  ZEL_TRACE();
  WindowsFs::Copy(ChrootPath(from), to);
}

std::uint64_t ChrootFs::GetFileSize(const Path& path) {
  return WindowsFs::GetFileSize(ChrootPath(path));
}

std::string ChrootFs::GetLinkTarget(const Path& path) {
  return WindowsFs::GetLinkTarget(ChrootPath(path));
}

std::vector<std::string> ChrootFs::ListExtendedAttributes(const Path& path) {
  return WindowsFs::ListExtendedAttributes(ChrootPath(path));
}

std::string ChrootFs::GetExtendedAttributes(const Path& path, const std::string& name) {
  return WindowsFs::GetExtendedAttributes(ChrootPath(path), name);
}

bool ChrootFs::ExistsExtendedAttribute(const Path& path, const std::string& name) {
  return WindowsFs::ExistsExtendedAttribute(ChrootPath(path), name);
}

bool ChrootFs::IsValidName(const std::string& name) {
  return local::IsValidName(ChrootPath(Path(name, mRoot.GetStyle())).GetText(), mRoot.GetStyle());
}

AbstractFileRefPtr ChrootFs::Open(const Path& path, AccessMode::Type mode) {
  ZEL_TRACE();
  return WindowsFs::Open(ChrootPath(path), mode);
}

bool ChrootFs::IsFolderAccessible(const Path& path) {
  return WindowsFs::IsFolderAccessible(ChrootPath(path));
}

bool ChrootFs::IsDir(const Path& path) {
  // A root is looked up live, as in Stat.
  return WindowsFs::IsDir(path.IsRoot() ? path : ChrootPath(path));
}

bool ChrootFs::IsLeftOutOfDriveRoot(const Path& entryPath) {
  // With the root /snap, the base class judges /snap/home as /home.
  return WindowsFs::IsLeftOutOfDriveRoot(UnchrootPath(entryPath));
}

}  // namespace zel
