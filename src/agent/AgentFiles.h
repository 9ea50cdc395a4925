#pragma once

// The agent's own files and folders: private to the user the agent runs as. The bootstrap settings, the cached
// password-change request, the logs and the caches hold secrets or what leads to them, so from the agent's start on
// every file and folder it creates leaves out the group and everyone else, whatever mode the creating call asks for.
// Process-wide; any thread.

namespace zel {

class Path;

// Sets the process's file-creation mask to 077 (group and others get nothing). Idempotent.
void RestrictNewFilesToOwner();

// Creates the folder and its missing parents, each with mode 0700. An existing folder is left as it is. Throws
// zel::Exception 3001 "Cannot create folder {path=..., errmsg=...}" when a folder cannot be made or a file is in the
// way.
void CreatePrivateFolder(const Path& folder);

}  // namespace zel
