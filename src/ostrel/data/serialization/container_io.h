// The four entry points that write a container into a caller's byte range or a file and read
// one back from either. The saves and loads of every kind end in one of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

#include "ostrel/data/serialization/container.h"

namespace ostrel::fhe {

// Who may read and write a file that a save creates.
enum class FileAccess {
    standard,    // as the process's umask allows
    owner_only,  // 0600, also for an existing file it overwrites: files holding a secret key
};

// A file to read that does not exist (Python sees FileNotFoundError). Other paths that cannot be read
// or written are plain std::runtime_errors naming the path and the reason.
class MissingFileError : public std::runtime_error {
public:
    explicit MissingFileError(const std::filesystem::path& path);
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Writes the container into `bytes`, which the caller sizes with the object's serialized_nbytes.
// A range shorter than the container is refused before anything is written ("Buffer size
// mismatch"); one longer keeps its bytes past the container.
void save_to_bytes(std::span<uint8_t> bytes, const DataHeader& header, const std::vector<RawData>& items);

// Writes the container to `path` (through symbolic links, to the file they name). The bytes go to
// a new temporary file in the same directory, created exclusively (0600 from the start for
// owner_only), which replaces the file at `path` only once it is completely written and closed.
// A path that names something other than a regular file (a directory, a pipe, a device, a socket)
// is refused before anything is opened, so nothing waits for a reader: "Refused to write <path>:
// it is a FIFO, not a regular file.", and so is a name too long for the file system. A file that
// cannot be created, written, closed or renamed is a std::runtime_error naming the path and the
// system's reason, and then an existing file keeps its bytes and no temporary is left.
void save_to_file(const std::filesystem::path& path, const DataHeader& header, const std::vector<RawData>& items,
                  FileAccess access = FileAccess::standard);

// Read a container of the expected type. Bytes left after the last item are "Buffer size
// mismatch" in a range and "File size mismatch" in a file. A missing file is a MissingFileError; a
// path that names no regular file (a directory, a pipe, a device, a socket) is refused as the saves
// refuse it ("Refused to read <path>: it is a directory, not a regular file."), never read and never
// waited for.
SerializedData load_from_bytes(std::span<const uint8_t> bytes, DataType expected_type,
                               const ContainerRequirements& requirements = {});
SerializedData load_from_file(const std::filesystem::path& path, DataType expected_type,
                              const ContainerRequirements& requirements = {});

}  // namespace ostrel::fhe
