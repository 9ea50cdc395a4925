#pragma once

// The registry of this host: named keys below two roots (local machine, users), each holding named values. The
// agent keeps its settings in the local-machine key "Software\Ferrow\Orlent" and remembers the shadow copies it
// made in that key's subkey "ShadowCopies".
//
// Three layers, from the top:
//   - the plain functions CreateRegistryString, DeleteRegistryString and GetRegistryStrings: string values of one
//     local-machine key, for the agent's key and its subkey; they never throw and report failures as WARN lines
//     carrying a Windows error code ("code (2) delete failed: ...");
//   - the key object zel::windows::Registry with its entries zel::windows::RegEntry: opens any key, loads its
//     string and DWORD values into entries and writes changed entries back;
//   - the store (zel::regstore) that both stand on; its Linux form is file-backed, described below.
//
// Value names compare without regard to letter case (Unicode case folding) and keep the case they were first
// written with; key paths compare without regard to the case of ASCII letters. Names and texts are UTF-8 at the
// plain functions (their key path is wide text, as on Windows) and in the store, wide text (zel::unicode) at the
// key object.
//
// Threads: nothing is shared. Every call of the plain functions and of the store works on its own descriptors,
// so any thread may call at any time; writers of one key, in this process or another, are serialised by the
// store. A key object belongs to the one thread that made it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel {

// The agent's key and the subkey where the shadow copies are remembered, both below the local-machine root.
inline constexpr wchar_t kAgentRegistryKey[] = L"Software\\Ferrow\\Orlent";
inline constexpr wchar_t kShadowCopiesRegistryKey[] = L"Software\\Ferrow\\Orlent\\ShadowCopies";

// Sets the string value name of the local-machine key subkey to value, making the key when it is missing; a
// value of that name in another letter case is replaced and keeps its name. False after a WARN line:
//   "code (<c>) open failed: HKLM\<subkey>"                          the key cannot be made or opened
//   "code (<c>) failed to set: <name> to <value> in HKLM\<subkey>"   the value cannot be written
bool CreateRegistryString(const std::wstring& subkey, const std::string& name, const std::string& value);

// Removes the value name (any letter case) of the local-machine key subkey, making the key when it is missing.
// False after a WARN line: the open failure as above, or "code (<c>) delete failed: <name> in HKLM\<subkey>"
// (code 2 when there is no such value).
bool DeleteRegistryString(const std::wstring& subkey, const std::string& name);

// The string values of the local-machine key subkey, by name (the map itself is case-sensitive and sorted by
// bytes), making the key when it is missing and the process may. Values of other types are left out. A name
// longer than 259 UTF-16 units or a text longer than 1023 does not fit the listing's buffers: it is left out
// after "read failed for <name>: 234" at WARN. An empty map after a WARN line when the key cannot be opened
// ("open failed: HKLM\<subkey> error: <c>") or read ("code (<c>) key query failed: HKLM\<subkey>"); a damaged
// key file reads as empty after the store's own WARN line.
std::map<std::string, std::string> GetRegistryStrings(const std::wstring& subkey);

namespace windows {

// The two roots keys hang from.
enum class RootKey { LocalMachine, Users };

// Value types, numbered as Windows numbers them. Only strings and DWORDs are held here.
namespace RegType {
enum Type : std::uint32_t {
  None = 0,
  String = 1,  // REG_SZ
  Dword = 4,   // REG_DWORD
};
}  // namespace RegType

// Access rights asked for when opening a key, with Windows' values. Reading values needs QueryValue, writing
// and deleting them SetValue.
namespace RegAccess {
enum : std::uint32_t {
  QueryValue = 0x0001,
  SetValue = 0x0002,
  CreateSubKey = 0x0004,
  EnumerateSubKeys = 0x0008,
  Read = 0x20019,
  Write = 0x20006,
};
}  // namespace RegAccess

// Option bits of a key object.
namespace RegOption {
enum : int {
  Create = 1,        // opening makes a missing key
  OpenOnDemand = 2,  // the key is opened for each access that needs it and closed after it
  Loading = 8,       // set by the object itself while it loads values: entries take them without writing back
};
}  // namespace RegOption

// The Windows error codes the store reports.
namespace RegError {
enum : long {
  Success = 0,
  FileNotFound = 2,        // no such key or value
  PathNotFound = 3,        // the store's folder is not a folder
  AccessDenied = 5,        // the store's files or folder refuse this process
  InvalidParameter = 87,   // a name or text that is not valid UTF-8
  DiskFull = 112,          // no space left for the key file
  BadPathName = 161,       // a key path that is empty or has an empty, ".", ".." or "/"- or NUL-holding component
  FileNameTooLong = 206,   // a key path too long for the store's file names
  MoreData = 234,          // a value too long for a reader's buffer
  RegistryIoFailed = 1016  // any other failure of the store's files
};
}  // namespace RegError

class Registry;

// One value of a key object: its name, type and value, and whether it is in the store (loaded from it or
// written to it). Made by Registry::operator[]; the owner outlives it. Copies keep the owner and own their
// texts.
class RegEntry {
 public:
  // name: at most 2047 UTF-16 units (9001 beyond).
  RegEntry(Registry& owner, std::wstring name);
  RegEntry(const RegEntry&) = default;
  RegEntry& operator=(const RegEntry&) = default;
  virtual ~RegEntry() = default;

  // Keep the value and write it through to the store (below); the entry is stored whether or not the write took
  // place. A text is at most 1023 UTF-16 units (9001 beyond).
  void SetString(const std::wstring& text);
  void SetNumber(std::uint32_t number);

  // Removes the value from the store (through the owner, as a write) and clears the stored flag; true when the
  // store removed it.
  bool Delete();

  bool IsStored() const { return mStored; }
  const std::wstring& GetName() const { return mName; }
  RegType::Type GetType() const { return mType; }
  // A string unchanged, a DWORD in decimal, empty for an entry without a value.
  std::wstring GetText() const;
  // Same as GetText.
  std::wstring ToWideString() const;

 private:
  friend class Registry;

  std::wstring mName;
  RegType::Type mType;
  Registry* mOwner;  // required, not owned
  bool mStored;
  std::uint32_t mNumber;
  std::wstring mText;
};

// A key object: opens a key, loads its values into entries and writes changed entries back. Failures are false
// results, never exceptions; a broken precondition (an on-demand access before any open, an option bit other
// than Create and OpenOnDemand) throws 9001. One thread uses one object. Not copyable.
//
// Write-through: a setter or Delete of a named entry reaches the store only while the Loading bit is clear and
// the key is open for SetValue (with OpenOnDemand: the remembered key opened for SetValue and closed again).
class Registry {
 public:
  // options: RegOption::Create and RegOption::OpenOnDemand, or 0.
  explicit Registry(int options);
  virtual ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Opens subkey below root with the access asked for (with OpenOnDemand and not openOnly: QueryValue and
  // CreateSubKey whatever was asked; with Create, CreateSubKey is added). Unless openOnly, remembers the key and
  // loads its values: the entries stay when the same key (any letter case) was remembered and are dropped when
  // another was. False when the key is missing (and Create is not set), cannot be opened or cannot be loaded.
  bool Open(const std::wstring& subkey, RootKey root, std::uint32_t access, bool openOnly);

  // Loads every string and DWORD value of the open key (with OpenOnDemand: of the remembered key, opened for it)
  // into the entries of the same names, making entries as needed; an entry keeps its place. Values of other
  // types, names over 259 UTF-16 units and texts over 1023 are not loaded. False when the key is not open or
  // cannot be read.
  bool LoadValues();

  // The entry of that name (any letter case), made without a value and not stored when missing.
  RegEntry& operator[](const std::wstring& name);

  // The entries' names in the order the entries were made.
  std::vector<std::wstring> GetValueNames() const;

  // True when the key is there; nothing is made.
  static bool KeyExists(const std::wstring& subkey, RootKey root);

  void Close();

 private:
  friend class RegEntry;

  // Opens the remembered key for the access, open only.
  bool OpenRemembered(std::uint32_t access);
  void WriteThrough(const RegEntry& entry);
  bool DeleteThrough(const RegEntry& entry);

  // The open key: the store's stand-in for a handle.
  bool mOpen;
  RootKey mOpenRoot;
  std::string mOpenSubkey;  // UTF-8
  std::uint32_t mOpenAccess;

  int mOptions;
  RootKey mRoot;                        // the root of the last open
  std::optional<std::wstring> mSubkey;  // the remembered key
  std::vector<std::unique_ptr<RegEntry>> mEntries;
};

}  // namespace windows

// The store under the layers above. Every function returns RegError::Success or a RegError code, logs the
// system's reason for a failure at DEBUG, never throws (but for memory), and may run on any thread at once.
// Names and texts are UTF-8.
//
// Linux form: one JSON file per key in the store's folder, the value of STOWAGENT_REGISTRY_ROOT when that is set
// and not empty, else /etc/stowagent/registry (made with mode 0700 when a key is made). A key's file is named
// after its path: the root's tag ("hklm", "hku"), then each component with ASCII letters in lower case and every
// byte outside [a-z0-9_-] written as "%xx", joined by "." and followed by ".json"
// ("Software\Ferrow\Orlent" -> "hklm.software.ferrow.orlent.json"). No key text can therefore name a file
// outside the folder. The file is one JSON object from value name to value: a string is a string value, an
// unsigned integer below 2^32 a DWORD; any other JSON value is a value of another type, kept by writes and left
// out of reads. Of names that differ only in letter case the first in byte order counts (the others are left
// out after a WARN line).
//
// Writes take an exclusive flock on "<stem>.lock" beside the file, read the file, write "<stem>.tmp" (mode
// 0600), sync it and rename it over the file, so readers (who take no lock) see the old file or the new one,
// and writers in any process never lose each other's values. A damaged file (not JSON, not an object, over
// 1 MiB) reads as an empty key after a WARN line; a write replaces it after setting it aside as "<stem>.bad".
namespace regstore {

inline constexpr char kRootVariable[] = "STOWAGENT_REGISTRY_ROOT";
inline constexpr char kDefaultRoot[] = "/etc/stowagent/registry";

struct Value {
  std::string name;
  windows::RegType::Type type = windows::RegType::None;
  std::string text;          // of a String
  std::uint32_t number = 0;  // of a Dword
};

// The store's folder.
std::string GetRootFolder();

// Succeeds when the key is there; with create, makes it (empty) when missing. FileNotFound for a missing key
// without create.
long OpenKey(windows::RootKey root, const std::string& subkey, bool create);

// The key's string and DWORD values, sorted by name in byte order. FileNotFound for a missing key.
long ReadValues(windows::RootKey root, const std::string& subkey, std::vector<Value>& values);

// Sets a String or Dword value, replacing one whose name differs only in letter case (that name stays); makes
// the key when missing.
long SetValue(windows::RootKey root, const std::string& subkey, const Value& value);

// Removes the value of that name (any letter case); FileNotFound when there is none or the key is missing.
long DeleteValue(windows::RootKey root, const std::string& subkey, const std::string& name);

}  // namespace regstore
}  // namespace zel
