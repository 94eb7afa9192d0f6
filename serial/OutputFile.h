// Output files (exports, table files, traces, records) written under the name the user gave, byte for byte,
// and never through a symbolic link that someone else could have planted there.
//
// A name is taken as follows. A symbolic link of our own (owned by the effective user) is followed, as far
// as 40 links. A link of another user's is never followed: the link itself is what is replaced, as deleting
// the name and creating it again would; in a sticky folder (/tmp) only root may do that, so anyone else is
// refused. Another user's regular file is replaced in the same way, never written into. A name that is
// neither a regular file nor a link (a device, a FIFO, a folder) is refused. The
// folders on the way are resolved by the kernel, which guards the links in sticky folders itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Writes `bytes` to a new file in the folder of the file named `path` and renames it over that name only
// once every byte is written and flushed to disk; it takes the permissions of a file of ours that it
// replaces (otherwise 0666 less the umask). On failure the named file is left as it was, no stray file stays behind, and the
// reason is returned.
std::optional<std::string> ReplaceFile(const std::string& path, std::string_view bytes);

// Opens the file named `path` for writing from its start, emptied (created when missing), for a file that
// is written as the program runs. Returns the descriptor (close-on-exec), or -1 with the reason in `failure`.
int OpenOutputFile(const std::string& path, std::string& failure);

// Makes the folder `path` and any missing parents, for output files to go into. A link of another user's
// at `path` is refused. Returns the reason when the folder cannot be used.
std::optional<std::string> MakeOutputFolder(const std::string& path);
