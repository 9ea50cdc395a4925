#pragma once

// zel::ChrootFs: the local file system read through a folder under which a frozen copy (a snapshot) of the live
// volumes is mounted. Callers keep using live paths; the reading side maps each onto the copy, and every path the
// view reports (status records, listings) comes back in its live form, so a backup reads frozen data while the
// vault records live paths.
//
// Two mappings, chosen by the style of the root:
//   Unix root (this host)    the root followed by the absolute path: with the root /snap, /home/a.txt is read
//                            from /snap/home/a.txt; a relative path is first made absolute against the working
//                            directory
//   Windows root             one folder per drive, named by its letter: with the root D:\snap, C:\Users\a.txt is
//                            read from D:\snap\C\Users\a.txt (the letter keeps its case); a path without drive
//                            letter cannot be mapped (9013 "No drive letter in path: %1%")
// A path that already lies under the root is used as it is, so mapping twice changes nothing. The empty path
// cannot be mapped either (9013): the view has no drive list.
//
// Mapped: Stat (a root path excepted: the live root's status), listings, Copy's source, GetFileSize, Open (every
// mode: a reference keeps the mapped path), IsDir, IsFolderAccessible, IsValidName, the link-target and
// extended-attribute reads (which refuse, as the local file system does). Everything else (Delete, Rename,
// MakeDir, SetAttributes, the whole-file writes' folder making, labels, sizes, capabilities) acts on the live
// paths. Failures are those of the local file system, with the mapped path in their messages.
//
// Threads: no lock; the mapping is a pure function of the root, the working directory and the path. Logs its
// own lines through the logger "Chroot" (what the local file system logs goes to "Windows").

#include "fs/WindowsFs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class ChrootFs : public WindowsFs {
 public:
  // root: the folder that holds the copy (a trailing separator is dropped); workingDirectory as for WindowsFs.
  ChrootFs(const Path& root, const Path& workingDirectory);
  ~ChrootFs() override;

  using WindowsFs::GetFileSize;
  using WindowsFs::Stat;

  const Path& GetRoot() const { return mRoot; }
  // The path inside the copy; see the mappings above.
  Path ChrootPath(const Path& path) const;
  // The live path of a path inside the copy; any other path comes back unchanged. The root itself is the live
  // "/" (Unix; the Windows root names no drive and stays as it is), and a drive's folder of the copy the drive's
  // root (Windows: D:\snap\C is C:\).
  Path UnchrootPath(const Path& path) const;

  // 9012.
  void SetWorkingDate(std::int64_t date) override;
  void GetVersions(std::vector<std::int64_t>& versions) override;
  bool Stat(AbstractFileRefPtr ref, FileStat& out) override;
  bool Stat(const Path& path, FileStat& out) override;
  std::uint64_t GetNumItemsInDirectory(const Path& path) override;
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override;
  // Reads the copy, writes the live destination.
  void Copy(const Path& from, const Path& to) override;
  std::uint64_t GetFileSize(const Path& path) override;
  std::string GetLinkTarget(const Path& path) override;
  std::vector<std::string> ListExtendedAttributes(const Path& path) override;
  std::string GetExtendedAttributes(const Path& path, const std::string& name) override;
  bool ExistsExtendedAttribute(const Path& path, const std::string& name) override;
  // The name taken as a path in the root's style, mapped, and its text checked by the rules of that style.
  bool IsValidName(const std::string& name) override;
  AbstractFileRefPtr Open(const Path& path, AccessMode::Type mode) override;
  bool IsFolderAccessible(const Path& path) override;
  bool IsDir(const Path& path) override;

 protected:
  // A mounted copy is a drive root of its own, and it lies in the agent's folders, which are protected: its
  // entries are judged by their live paths, as a listing of the live volume judges them.
  bool IsLeftOutOfDriveRoot(const Path& entryPath) override;

  const LoggerPtr& zelLogger() const { return mChrootLogger; }

 private:
  Path mRoot;
  LoggerPtr mChrootLogger;
};

}  // namespace zel
