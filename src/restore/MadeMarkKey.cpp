#include "restore/MadeMarkKey.h"

#include "crypto/Digest.h"
#include "crypto/Random.h"
#include "foundation/Checks.h"
#include "foundation/Log.h"
#include "foundation/MemoryStream.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace zel {
namespace {

// SHA-256 (OpenSSL's NID_sha256), its block and result sizes.
constexpr int kSha256Nid = 672;
constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kResultBytes = 32;

}  // namespace

std::string HmacSha256(const MemoryBuffer& key, const std::string& message) {
  std::uint64_t keyBytes = key.GetLockedSize();
  Digest digest(kSha256Nid);
  // A key longer than a block is its digest (RFC 2104), in a clean buffer.
  MemoryBuffer hashedKey(kResultBytes, kResultBytes, true);
  const unsigned char* bytes = keyBytes == 0 ? nullptr : key.RawDataConst(keyBytes);
  if (keyBytes > kBlockBytes) {
    digest.Update(bytes, keyBytes);
    digest.Finalize();
    unsigned char* hashed = hashedKey.RawData(kResultBytes);
    const unsigned char* result = digest.ToBinary().RawDataConst(kResultBytes);
    std::copy(result, result + kResultBytes, hashed);
    bytes = hashed;
    keyBytes = kResultBytes;
  }
  // The key, padded with zeros to a block, XOR the inner (0x36) and the outer (0x5c) pad; in clean buffers.
  MemoryBuffer inner(kBlockBytes, kBlockBytes, true);
  MemoryBuffer outer(kBlockBytes, kBlockBytes, true);
  unsigned char* innerPad = inner.RawData(kBlockBytes);
  unsigned char* outerPad = outer.RawData(kBlockBytes);
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    const unsigned char k = i < keyBytes ? bytes[i] : 0;
    innerPad[i] = static_cast<unsigned char>(k ^ 0x36);
    outerPad[i] = static_cast<unsigned char>(k ^ 0x5c);
  }
  digest.Update(innerPad, kBlockBytes);
  digest.Update(message.data(), message.size());
  digest.Finalize();
  const MemoryBuffer innerResult = digest.ToBinary();
  digest.Update(outerPad, kBlockBytes);
  digest.Update(innerResult, kResultBytes);
  digest.Finalize();
  const MemoryBuffer& result = digest.ToBinary();
  return std::string(reinterpret_cast<const char*>(result.RawDataConst(kResultBytes)), kResultBytes);
}

MadeMarkKey::MadeMarkKey(AbstractFsPtr fs, std::uint32_t owner)
    : mFs(std::move(fs)), mOwner(owner), mKey(KEY_BYTES, KEY_BYTES, true) {
  ZEL_ASSERT_NOT_NULL(mFs);
}

MadeMarkKey::~MadeMarkKey() = default;

std::string MadeMarkKey::ValueFor(std::uint64_t inode, const std::string& text) {
  Read();
  if (mState == State::Missing) {
    Make();
  }
  return mState == State::Held ? Value(inode, text) : std::string();
}

bool MadeMarkKey::Matches(const std::string& value, std::uint64_t inode, const std::string& text) {
  Read();
  if (mState != State::Held || value.size() != VALUE_DIGITS) {
    return false;
  }
  // Every digit compared, whichever differs.
  const std::string expected = Value(inode, text);
  unsigned char differs = 0;
  for (std::size_t i = 0; i < VALUE_DIGITS; ++i) {
    differs |= static_cast<unsigned char>(value[i] ^ expected[i]);
  }
  return differs == 0;
}

void MadeMarkKey::Read() {
  if (mState != State::Unread) {
    return;
  }
  const Path file(FILE_NAME);
  constexpr std::uint32_t kGroupAndOthers = 077;
  constexpr std::uint32_t kGroupAndOthersWrite = 022;
  try {
    // Who may write to the key's folder may put another key in its place (or take it away for one of theirs).
    FileStat folder;
    if (!mFs->Stat(mFs->GetWorkingDirectory(), folder) || !folder.mAttributes.mHasMode ||
        (folder.mAttributes.mMode & kGroupAndOthersWrite) != 0) {
      ZEL_LOG_WARN(
          "The key of the marks of folders made by a restore is not used: its folder is open to others; "
          "such marks count for nothing {path="
          << mFs->GetWorkingDirectory() << "}");
      mState = State::Refused;
      return;
    }
    FileStat named;
    if (!mFs->Stat(file, named)) {
      mState = State::Missing;
      return;
    }
    // Read through a descriptor that followed no link (only a regular file opens), and that file's own status is the
    // one checked, whatever the name holds by now.
    const auto refuse = [&] {
      ZEL_LOG_WARN("The key of the marks of folders made by a restore is not used: it is no file of "
                   << KEY_BYTES << " bytes of the restoring user's alone; such marks count for nothing {path="
                   << Absolute(file, mFs->GetWorkingDirectory()) << "}");
      mState = State::Refused;
    };
    if (named.mIsSymlink || named.mIsJunction) {
      refuse();
      return;
    }
    const AbstractFileRefPtr ref = mFs->Open(file, AccessMode::ReadForBackup);
    MemoryBuffer key(KEY_BYTES + 1, KEY_BYTES + 1, true);
    std::uint64_t got = 0;
    bool held = false;
    try {
      FileStat status;
      const BasicFileAttributes& has = status.mAttributes;
      held = mFs->Stat(ref, status) && !status.mIsDirectory && !status.mIsSymlink && !status.IsSpecialFile() &&
             has.mHasUid && has.mUid == mOwner && has.mHasMode && (has.mMode & kGroupAndOthers) == 0 &&
             status.mSize == KEY_BYTES;
      if (held) {
        MemoryStream stream(key);
        got = mFs->Read(ref, stream, KEY_BYTES + 1, 0);
      }
    } catch (...) {
      try {
        mFs->Close(ref);
      }
      ZEL_CATCH_AND_LOG()
      throw;
    }
    mFs->Close(ref);
    if (!held) {
      refuse();
      return;
    }
    if (got != KEY_BYTES) {
      ZEL_LOG_WARN(
          "The key of the marks of folders made by a restore changed while it was read; such marks count for "
          "nothing");
      mState = State::Refused;
      return;
    }
    key.Lock(KEY_BYTES, 0);
    mKey = key;
    mState = State::Held;
  } catch (const Exception& e) {
    ZEL_LOG_WARN("The key of the marks of folders made by a restore cannot be read; such marks count for nothing: "
                 << e.GetDescription());
    mState = State::Refused;
  }
}

void MadeMarkKey::Make() {
  const Path file(FILE_NAME);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(crypto::GetRandomInt()));
  const Path temporary(std::string(FILE_NAME) + suffix);
  // Written whole, synced and named at once, whatever stops the thread meanwhile.
  boost::this_thread::disable_interruption holdOff;
  bool made = false;
  try {
    MemoryBuffer key(KEY_BYTES, KEY_BYTES, true);
    crypto::GetRandomBytes(key, KEY_BYTES);
    {
      const AbstractFileRefPtr ref = mFs->Open(temporary, AccessMode::WritePrivate);
      made = true;
      try {
        MemoryStream stream(static_cast<const MemoryBuffer&>(key));
        mFs->Write(ref, stream, 0);
        mFs->Flush(ref);
      } catch (...) {
        try {
          mFs->Close(ref);
        }
        ZEL_CATCH_AND_LOG()
        throw;
      }
      mFs->Close(ref);
    }
    try {
      mFs->Rename(temporary, file);
    } catch (const Exception&) {
      if (!mFs->Exists(file)) {
        throw;
      }
      // Another run made one meanwhile: that one holds.
      mFs->Delete(temporary);
      mState = State::Unread;
      Read();
      return;
    }
    made = false;
    mFs->SyncDirectory(mFs->GetWorkingDirectory());
    mKey = key;
    mState = State::Held;
  } catch (const Exception& e) {
    ZEL_LOG_WARN("No key for the marks of folders made by a restore could be made; such folders go to its record: "
                 << e.GetDescription());
    mState = State::Refused;
    if (made) {
      try {
        mFs->DeleteIfExists(temporary);
      }
      ZEL_CATCH_AND_LOG()
    }
  }
}

std::string MadeMarkKey::Value(std::uint64_t inode, const std::string& text) {
  const std::string mac = HmacSha256(mKey, std::to_string(inode) + " " + text);
  constexpr char kDigits[] = "0123456789abcdef";
  std::string value;
  value.reserve(VALUE_DIGITS);
  for (std::size_t i = 0; i < VALUE_DIGITS / 2; ++i) {
    value += kDigits[static_cast<unsigned char>(mac[i]) >> 4];
    value += kDigits[static_cast<unsigned char>(mac[i]) & 0xF];
  }
  return value;
}

}  // namespace zel
