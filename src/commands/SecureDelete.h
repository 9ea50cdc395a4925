#pragma once

// Removing a small file that held secrets so that its bytes do not stay on the disk: the file's content is
// overwritten in place with cryptographically strong random bytes of the same length and pushed to the disk, and
// only then is the file deleted. (Deleting alone, or writing a new file over the name, leaves the old blocks as
// they were.) File systems that never write in place (copy-on-write, log-structured) may still keep old blocks.
//
// Errors (zel::Exception): 3014 when there is no file; 3015 when it cannot be opened for writing or is no regular
// file (a link is never followed); 3018 when the overwrite or the flush fails; 3013 when it cannot be deleted. The
// file is deleted only after a complete overwrite; a failure before that leaves it, possibly partly overwritten.
// A thread interruption passes through (the random source's pauses). Any thread; no state.

namespace zel {

class Path;

void WipeAndDeleteFile(const Path& file);

}  // namespace zel
