#pragma once

// The privileges of the calling thread that decide what it may do with files it does not own or whose mode denies it:
// on Linux the thread's effective capabilities (they belong to a thread, and a thread started later takes its
// starter's), not its user id: root without them meets modes as any user does, and a service given them passes them
// without being root. A restore asks them to know whether it can put the contents of a folder in once the folder has
// a mode that denies its owner (PassFileModes), and give a folder another owner and then its mode (ChangeOwners,
// ActAsOwner).
//
// No state; any thread.

namespace zel {

struct Capability {
  enum Type {
    PassFileModes,  // read, write and search whatever a file's mode says (CAP_DAC_OVERRIDE)
    ChangeOwners,   // give a file any owner and group (CAP_CHOWN)
    ActAsOwner,     // change a file's mode, marks and times as its owner may, whoever owns it (CAP_FOWNER)
  };
};

// Whether the calling thread has the capability in force (its effective set); false when it cannot be told.
bool ThreadHasCapability(Capability::Type capability) noexcept;

}  // namespace zel
