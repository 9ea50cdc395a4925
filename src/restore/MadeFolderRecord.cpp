#include "restore/MadeFolderRecord.h"

#include "foundation/Checks.h"

#include <boost/thread/thread.hpp>

#include <cstdio>
#include <sstream>
#include <utility>

namespace zel {
namespace {

std::string ToHex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * text.size());
  for (const char c : text) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

bool FromHex(const std::string& hex, std::string& text) {
  if (hex.empty() || hex.size() % 2 != 0) {
    return false;
  }
  text.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    text += static_cast<char>(high * 16 + low);
  }
  return true;
}

std::string Line(char change, const AbstractFs::FolderIdentity& identity, const std::string& path) {
  return std::string(1, change) + " " + std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " +
         ToHex(path) + "\n";
}

}  // namespace

MadeFolderRecord::MadeFolderRecord(AbstractFsPtr fs) : mFs(std::move(fs)) {
  ZEL_ASSERT_NOT_NULL(mFs);
}

MadeFolderRecord::~MadeFolderRecord() = default;

void MadeFolderRecord::Load() {
  if (mLoaded) {
    return;
  }
  const Path file(FILE_NAME);
  std::string text;
  if (mFs->Exists(file)) {
    mFs->ReadAll(file, text);
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    char change = 0;
    Key key;
    std::string hex;
    std::string path;
    if (!(fields >> change >> key.first >> key.second >> hex) || !FromHex(hex, path)) {
      continue;
    }
    if (change == '+') {
      mFolders[key] = path;
    } else if (change == '-') {
      mFolders.erase(key);
    }
  }
  mLoaded = true;
}

bool MadeFolderRecord::Contains(const AbstractFs::FolderIdentity& identity, const std::string& path) {
  if (!identity.known) {
    return false;
  }
  Load();
  const auto found = mFolders.find(Key(identity.device, identity.inode));
  return found != mFolders.end() && found->second == path;
}

void MadeFolderRecord::Add(const AbstractFs::FolderIdentity& identity, const std::string& path, bool sync) {
  ZEL_ASSERT(identity.known);
  Load();
  const Key key(identity.device, identity.inode);
  const auto before = mFolders.find(key);
  const bool had = before != mFolders.end();
  const std::string earlier = had ? before->second : std::string();
  mFolders[key] = path;
  try {
    Write(Line('+', identity, path), sync);
  } catch (...) {
    if (had) {
      mFolders[key] = earlier;
    } else {
      mFolders.erase(key);
    }
    throw;
  }
}

void MadeFolderRecord::Remove(const AbstractFs::FolderIdentity& identity, const std::string& path) {
  if (!Contains(identity, path)) {
    return;
  }
  const Key key(identity.device, identity.inode);
  mFolders.erase(key);
  try {
    // Not synced: a removal lost in a crash only gives the folder its recorded attributes once more.
    Write(Line('-', identity, path), false);
  } catch (...) {
    mFolders[key] = path;
    throw;
  }
}

void MadeFolderRecord::Sync() {
  if (!mUnsynced) {
    return;  // nothing written without a sync since the last one (the first change rewrites the file, synced)
  }
  boost::this_thread::disable_interruption holdOff;
  if (!mRewritten) {
    // A sync that failed may have lost lines for good, and a later one of the same file could pass without them.
    Rewrite();
    return;
  }
  const AbstractFileRefPtr ref = mFs->Open(Path(FILE_NAME), AccessMode::ReadWrite);
  try {
    mFs->Flush(ref);
  } catch (...) {
    mRewritten = false;
    try {
      mFs->Close(ref);
    }
    ZEL_CATCH_AND_LOG()
    throw;
  }
  mFs->Close(ref);
  mUnsynced = false;
}

void MadeFolderRecord::Rewrite() {
  boost::this_thread::disable_interruption holdOff;
  Load();
  // The folders still recorded, whole: the journal of earlier runs does not grow without end.
  std::string text;
  for (const auto& [key, path] : mFolders) {
    text += Line('+', AbstractFs::FolderIdentity{true, key.first, key.second}, path);
  }
  mFs->WriteAll(Path(FILE_NAME), text);
  mRewritten = true;
  mUnsynced = false;
}

void MadeFolderRecord::Write(const std::string& line, bool sync) {
  boost::this_thread::disable_interruption holdOff;
  const Path file(FILE_NAME);
  if (!mRewritten) {
    Rewrite();
    return;
  }
  const AbstractFileRefPtr ref = mFs->Open(file, AccessMode::ReadWrite);
  try {
    mUnsynced = true;
    mFs->Write(ref, line, mFs->GetFileSize(ref));
    if (sync) {
      mFs->Flush(ref);
      mUnsynced = false;
    }
  } catch (...) {
    // A line the disk took in part (full, say) ends the file without a newline, and a line appended to it would join
    // it: the next change, Sync or Rewrite writes the file whole, as after a failed sync.
    mRewritten = false;
    try {
      mFs->Close(ref);
    }
    ZEL_CATCH_AND_LOG()
    throw;
  }
  mFs->Close(ref);
}

}  // namespace zel
