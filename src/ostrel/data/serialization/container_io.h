// The four entry points that write a container into a caller's byte range or a file and read
// one back from either. The saves and loads of every kind end in one of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "ostrel/data/serialization/container.h"

namespace ostrel::fhe {

// Who may read and write a file that a save creates.
enum class FileAccess {
    standard,    // as the process's umask allows
    owner_only,  // 0600 at most, also when it replaces a file: files holding a secret key
};

// Writes the container into `bytes`, which the caller sizes with the object's serialized_nbytes.
// A range shorter than the container is refused before anything is written ("Buffer size
// mismatch"); one longer keeps its bytes past the container.
void save_to_bytes(std::span<uint8_t> bytes, const DataHeader& header, const std::vector<RawData>& items);

// Writes the container to `path` (through symbolic links, to the file they name). The bytes go to
// a new file in the same directory, unnamed where the file system allows it (else a hidden
// `.ostrel.<hex>.tmp` created exclusively), which gets its name only once completely written and
// synced to the disk: a new file is linked under it, an existing one replaced by a rename, and
// the directory is synced after. A file that replaces one takes that file's owner and group where
// the writer may give them, and its permission bits (owner_only keeps at most 0600 of them; no
// set-id bits); it is a new file, so other hard links keep the old one and extended attributes
// are not carried over. A writer killed midway leaves the target as it was, and nothing else where
// the new file was unnamed, except in the moment a replacing save's complete file has a hidden
// name before its rename: the next save that replaces a file of the directory with an unnamed one
// removes such files, once no live writer holds them locked.
// Refused before anything is made: an empty path ("Refused to write a file: the path is empty."),
// a path naming something other than a regular file, so nothing waits for a reader ("Refused to
// write <path>: it is a FIFO, not a regular file."), a name too long for the file system, and a
// path the system cannot look up, as its read is ("Cannot open file for writing <path>: Too many
// levels of symbolic links"). A file that cannot be created, written, synced, closed or renamed is
// a std::runtime_error naming the path and the system's reason; an existing file then keeps its
// bytes and no temporary is left. A failed sync of the directory is the same error, given when the
// file already has its name.
void save_to_file(const std::filesystem::path& path, const DataHeader& header, const std::vector<RawData>& items,
                  FileAccess access = FileAccess::standard);

// Read a container of the expected type. Bytes left after the last item are "Buffer size
// mismatch" in a range and "File size mismatch" in a file. A missing file is a std::runtime_error as
// every other file error ("Cannot read <path>: the file does not exist."); an empty path and a path
// that names no regular file (a directory, a pipe, a device, a socket) are refused as the saves
// refuse them ("Refused to read <path>: it is a directory, not a regular file."), never read and
// never waited for.
SerializedData load_from_bytes(std::span<const uint8_t> bytes, DataType expected_type,
                               const ContainerRequirements& requirements = {});
SerializedData load_from_file(const std::filesystem::path& path, DataType expected_type,
                              const ContainerRequirements& requirements = {});

}  // namespace ostrel::fhe
