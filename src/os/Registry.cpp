/*
 * Carries string and DWORD values between the registry store and its callers, either through
 * one-shot functions or through a key object that caches entries. Opening a key object records
 * only a root, path, access mask and open flag, so each store call names the key again and the
 * mask is checked here. Entries push changes through their owner, which drops them while values
 * are being loaded. With on-demand opening, a load, write or delete opens the remembered key and
 * closes it afterwards, so a full Open has to come first.
 */
#include "os/Registry.h"

#include "foundation/Checks.h"
#include "foundation/Unicode.h"

#include <string>
#include <utility>

namespace zel {
namespace {

using windows::RootKey;
namespace RegAccess = windows::RegAccess;
namespace RegError = windows::RegError;
namespace RegOption = windows::RegOption;
namespace RegType = windows::RegType;

// The buffers a value is read with: a name of up to 259 UTF-16 units, string data of 2048 bytes holding at most
// 1023 units and the terminator. Values beyond them are not read, as on Windows.
constexpr std::size_t kMaxReadName = 259;
constexpr std::size_t kMaxReadText = 1023;
// A value name with its terminator fills at most 2048 units.
constexpr std::size_t kMaxValueName = 2047;

// Lengths count UTF-16 units, as the Windows bounds do: two for a code point above U+FFFF.
std::size_t Utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    // Continuation bytes (10xxxxxx) add nothing, so each character counts once, at its lead byte.
    // A lead byte from 0xF0 starts a four-byte sequence, a surrogate pair in UTF-16: bytes 61 E2
    // 82 AC F0 9F 98 80 give 1 + 1 + 2 = 4.
    if ((c & 0xC0) != 0x80) {
      units += c >= 0xF0 ? 2 : 1;
    }
  }
  return units;
}

std::size_t Utf16Length(const std::wstring& text) {
  std::size_t units = 0;
  for (const wchar_t c : text) {
    units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
  }
  return units;
}

// Both bounds are inclusive, and the text bound is for strings alone. LoadValues relies on this
// filter: a longer text would trip the assertion in SetString and end the load.
bool FitsReadBuffers(const regstore::Value& value) {
  return Utf16Length(value.name) <= kMaxReadName &&
         (value.type != RegType::String || Utf16Length(value.text) <= kMaxReadText);
}

// Opens (and makes) the local-machine key as the plain functions do; false after the open-failure WARN line.
bool OpenForWrite(const std::string& key) {
  const long code = regstore::OpenKey(RootKey::LocalMachine, key, true);
  if (code != RegError::Success) {
    ZEL_LOG_WARN("code (" << code << ") open failed: HKLM\\" << key);
    return false;
  }
  return true;
}

}  // namespace

bool CreateRegistryString(const std::wstring& subkey, const std::string& name, const std::string& value) {
  ZEL_TRACE();
  const std::string key = unicode::ToUtf8(subkey);
  if (!OpenForWrite(key)) {
    return false;
  }
  regstore::Value stored;
  stored.name = name;
  stored.type = RegType::String;
  stored.text = value;
  const long code = regstore::SetValue(RootKey::LocalMachine, key, stored);
  if (code != RegError::Success) {
    ZEL_LOG_WARN("code (" << code << ") failed to set: " << name << " to " << value << " in HKLM\\" << key);
    return false;
  }
  return true;
}

bool DeleteRegistryString(const std::wstring& subkey, const std::string& name) {
  ZEL_TRACE();
  const std::string key = unicode::ToUtf8(subkey);
  if (!OpenForWrite(key)) {
    return false;
  }
  const long code = regstore::DeleteValue(RootKey::LocalMachine, key, name);
  if (code != RegError::Success) {
    ZEL_LOG_WARN("code (" << code << ") delete failed: " << name << " in HKLM\\" << key);
    return false;
  }
  return true;
}

std::map<std::string, std::string> GetRegistryStrings(const std::wstring& subkey) {
  ZEL_TRACE();
  std::map<std::string, std::string> strings;
  const std::string key = unicode::ToUtf8(subkey);
  long code = regstore::OpenKey(RootKey::LocalMachine, key, true);
  if (code != RegError::Success) {
    ZEL_LOG_WARN("open failed: HKLM\\" << key << " error: " << code);
    return strings;
  }
  std::vector<regstore::Value> values;
  code = regstore::ReadValues(RootKey::LocalMachine, key, values);
  if (code != RegError::Success) {
    ZEL_LOG_WARN("code (" << code << ") key query failed: HKLM\\" << key);
    return strings;
  }
  for (const regstore::Value& value : values) {
    if (!FitsReadBuffers(value)) {
      ZEL_LOG_WARN("read failed for " << value.name << ": " << RegError::MoreData);
      // One oversized value costs only itself; the rest are still listed.
      continue;
    }
    if (value.type == RegType::String) {
      strings[value.name] = value.text;
    }
  }
  return strings;
}

namespace windows {

RegEntry::RegEntry(Registry& owner, std::wstring name)
    : mName(std::move(name)), mType(RegType::None), mOwner(&owner), mStored(false), mNumber(0) {
  // Checks the member because the parameter has been moved from by now.
  ZEL_ASSERT_LE(Utf16Length(mName), kMaxValueName);
}

void RegEntry::SetString(const std::wstring& text) {
  ZEL_ASSERT_LE(Utf16Length(text), kMaxReadText);
  mType = RegType::String;
  mText = text;
  // Type and text must be set before this call, since WriteThrough builds the stored value from
  // the entry's fields. An earlier number may remain in mNumber, but GetText goes by mType.
  mOwner->WriteThrough(*this);
  mStored = true;
}

void RegEntry::SetNumber(std::uint32_t number) {
  mType = RegType::Dword;
  mNumber = number;
  mText.clear();
  mOwner->WriteThrough(*this);
  mStored = true;
}

// The entry stays in its owner's list with type and value intact, so GetText still answers and a
// later setter writes it again. The stored flag is cleared even when the result is false.
bool RegEntry::Delete() {
  const bool removed = mOwner->DeleteThrough(*this);
  mStored = false;
  return removed;
}

std::wstring RegEntry::GetText() const {
  switch (mType) {
    case RegType::String:
      return mText;
    case RegType::Dword:
      return std::to_wstring(mNumber);
    default:
      return std::wstring();
  }
}

std::wstring RegEntry::ToWideString() const {
  return GetText();
}

Registry::Registry(int options)
    : mOpen(false), mOpenRoot(RootKey::LocalMachine), mOpenAccess(0), mOptions(options), mRoot(RootKey::LocalMachine) {
  // Refuses Loading from callers: 3 passes, 8 or 9 does not. With that bit set from the start, no
  // entry would ever be written.
  ZEL_ASSERT((options & ~(RegOption::Create | RegOption::OpenOnDemand)) == 0);
}

Registry::~Registry() {
  Close();
}

bool Registry::Open(const std::wstring& subkey, RootKey root, std::uint32_t access, bool openOnly) {
  if (!openOnly) {
    if (mSubkey && unicode::Compare(*mSubkey, subkey, false) != 0) {
      // Destroys the entries, so references obtained from operator[] are invalid once another key
      // is opened.
      mEntries.clear();
      mSubkey.reset();
    }
    if (!mSubkey) {
      mSubkey = subkey;
    }
    // Key and root are remembered before the store is asked. After a failed open, an on-demand
    // object can therefore still reach the key on a later access.
    mRoot = root;
  }
  // Closing first means a failed open leaves the object closed, not still attached to the previous
  // key.
  Close();
  const bool create = (mOptions & RegOption::Create) != 0;
  if ((mOptions & RegOption::OpenOnDemand) != 0 && !openOnly) {
    access = RegAccess::QueryValue | RegAccess::CreateSubKey;
  } else if (create) {
    access |= RegAccess::CreateSubKey;
  }
  const std::string key = unicode::ToUtf8(subkey);
  if (regstore::OpenKey(root, key, create) != RegError::Success) {
    return false;
  }
  mOpen = true;
  mOpenRoot = root;
  mOpenSubkey = key;
  mOpenAccess = access;
  // An open-only call leaves the key open for its caller to close. Otherwise, an on-demand object
  // is closed again by LoadValues, even on success.
  return openOnly || LoadValues();
}

bool Registry::LoadValues() {
  const bool onDemand = (mOptions & RegOption::OpenOnDemand) != 0;
  if (!mOpen && !(onDemand && OpenRemembered(RegAccess::QueryValue))) {
    return false;
  }
  std::vector<regstore::Value> values;
  // The store takes no access rights, so the mask is enforced here. Read (0x20019) contains
  // QueryValue (1); Write (0x20006) does not, and a load under it fails.
  if ((mOpenAccess & RegAccess::QueryValue) == 0 ||
      regstore::ReadValues(mOpenRoot, mOpenSubkey, values) != RegError::Success) {
    if (onDemand) {
      Close();
    }
    return false;
  }
  {
    // Entries take the loaded values without writing them back, and no write opens the key on demand.
    struct RestoreOptions {
      int& options;
      const int saved;
      // Restores the options on an exception too; otherwise the object would stay in loading mode
      // and drop later writes.
      ~RestoreOptions() { options = saved; }
    } restore{mOptions, mOptions};
    // For options 3 (both bits) this gives (3 | 8) & ~2 = 9. The closing step below uses onDemand,
    // which was read before the change.
    mOptions = (mOptions | RegOption::Loading) & ~RegOption::OpenOnDemand;
    mEntries.reserve(mEntries.size() + values.size());
    for (const regstore::Value& value : values) {
      if (!FitsReadBuffers(value)) {
        continue;
      }
      // Reuses an entry of the same name, so references to it stay valid and see the new value.
      // Entries with no counterpart in the store are left alone.
      RegEntry& entry = (*this)[unicode::ToWide(value.name)];
      if (value.type == RegType::String) {
        entry.SetString(unicode::ToWide(value.text));
      } else {
        entry.SetNumber(value.number);
      }
    }
  }
  if (onDemand) {
    Close();
  }
  return true;
}

RegEntry& Registry::operator[](const std::wstring& name) {
  for (auto it = mEntries.rbegin(); it != mEntries.rend(); ++it) {
    if (unicode::Compare((*it)->GetName(), name, false) == 0) {
      return **it;
    }
  }
  // Each entry is allocated separately, so its address holds while the vector grows. Adding only
  // after a failed search keeps names unique regardless of case.
  mEntries.push_back(std::make_unique<RegEntry>(*this, name));
  return *mEntries.back();
}

std::vector<std::wstring> Registry::GetValueNames() const {
  std::vector<std::wstring> names;
  names.reserve(mEntries.size());
  for (const auto& entry : mEntries) {
    names.push_back(entry->GetName());
  }
  return names;
}

bool Registry::KeyExists(const std::wstring& subkey, RootKey root) {
  // Without Create a missing key is reported, not made; the open-only call skips loading, so
  // unreadable values don't affect the answer.
  Registry key(RegOption::OpenOnDemand);
  return key.Open(subkey, root, RegAccess::QueryValue, true);
}

void Registry::Close() {
  // Root, path and access keep their old values, which is harmless because they are used only
  // after mOpen is checked or a new open succeeds.
  mOpen = false;
}

bool Registry::OpenRemembered(std::uint32_t access) {
  ZEL_ASSERT(mSubkey.has_value());
  // Open-only matters here: a full open would replace the requested access and reload the entries,
  // overwriting the value about to be written.
  return Open(*mSubkey, mRoot, access, true);
}

void Registry::WriteThrough(const RegEntry& entry) {
  // An entry with an empty name lives in memory only.
  if ((mOptions & RegOption::Loading) != 0 || entry.GetName().empty()) {
    return;
  }
  const bool onDemand = (mOptions & RegOption::OpenOnDemand) != 0;
  if (onDemand ? !OpenRemembered(RegAccess::SetValue) : !mOpen) {
    return;
  }
  // Without SetValue the write is skipped silently, and the entry keeps its new value.
  if ((mOpenAccess & RegAccess::SetValue) != 0) {
    regstore::Value value;
    value.name = unicode::ToUtf8(entry.GetName());
    value.type = entry.GetType();
    value.text = unicode::ToUtf8(entry.mText);
    value.number = entry.mNumber;
    // As on Windows, the entry counts as stored whatever the write's result; the store has logged a failure.
    regstore::SetValue(mOpenRoot, mOpenSubkey, value);
  }
  if (onDemand) {
    Close();
  }
}

bool Registry::DeleteThrough(const RegEntry& entry) {
  if ((mOptions & RegOption::Loading) != 0 || entry.GetName().empty()) {
    return false;
  }
  const bool onDemand = (mOptions & RegOption::OpenOnDemand) != 0;
  if (onDemand ? !OpenRemembered(RegAccess::SetValue) : !mOpen) {
    return false;
  }
  // The right is tested first, so without it the store isn't called; a value that is already
  // absent also gives false.
  const bool removed =
      (mOpenAccess & RegAccess::SetValue) != 0 &&
      regstore::DeleteValue(mOpenRoot, mOpenSubkey, unicode::ToUtf8(entry.GetName())) == RegError::Success;
  if (onDemand) {
    Close();
  }
  return removed;
}

}  // namespace windows
}  // namespace zel
