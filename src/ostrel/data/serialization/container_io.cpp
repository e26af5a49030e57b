#include "ostrel/data/serialization/container_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>
#include <cstring>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/data/serialization/memory_stream.h"

namespace ostrel::fhe {

namespace {

void write_container(std::ostream& out, const DataHeader& header, const std::vector<RawData>& items) {
    write_file_header(header, out);
    for (const RawData& item : items) write_item(item, out);
}

// An output buffer over a file descriptor (owned by the caller) that remembers the first failed
// system call, so a save can report a full disk or an I/O error instead of returning as if it had
// written.
class FileWriteBuffer : public std::streambuf {
public:
    explicit FileWriteBuffer(int fd) : fd_(fd), buffer_(1 << 16) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    FileWriteBuffer(const FileWriteBuffer&) = delete;
    FileWriteBuffer& operator=(const FileWriteBuffer&) = delete;

    // Writes what is buffered; false (with the errno kept) when anything failed on the way.
    bool finish() { return flush() && error_ == 0; }
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!flush()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    // Rows are large: past the buffer's size they go to the file directly.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n < static_cast<std::streamsize>(buffer_.size())) return std::streambuf::xsputn(s, n);
        if (!flush() || !write_all(s, static_cast<size_t>(n))) return 0;
        return n;
    }

    int sync() override { return flush() ? 0 : -1; }

private:
    bool flush() {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return write_all(buffer_.data(), n);
    }

    bool write_all(const char* s, size_t n) {
        if (error_ != 0) return false;
        while (n > 0) {
            const ssize_t w = ::write(fd_, s, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            s += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    int fd_;
    int error_ = 0;
    std::vector<char> buffer_;
};

// An input buffer over a file descriptor that it owns. Rows are read in pieces larger than its
// buffer, and those go from the file to the caller directly. Positions are only queried, never set.
class FileReadBuffer : public std::streambuf {
public:
    explicit FileReadBuffer(int fd) : fd_(fd), buffer_(1 << 13) {
        setg(buffer_.data(), buffer_.data(), buffer_.data());
    }
    FileReadBuffer(const FileReadBuffer&) = delete;
    FileReadBuffer& operator=(const FileReadBuffer&) = delete;
    ~FileReadBuffer() override { ::close(fd_); }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const ssize_t n = read_some(buffer_.data(), buffer_.size());
        setg(buffer_.data(), buffer_.data(), buffer_.data() + std::max<ssize_t>(n, 0));
        return n > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override {
        const auto size = static_cast<std::streamsize>(buffer_.size());
        std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
        std::memcpy(s, gptr(), static_cast<size_t>(done));
        gbump(static_cast<int>(done));
        if (n - done < size) return done + std::streambuf::xsgetn(s + done, n - done);
        while (done < n) {
            const ssize_t r = read_some(s + done, static_cast<size_t>(n - done));
            if (r <= 0) break;
            done += r;
        }
        return done;
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override {
        if (offset != 0 || direction != std::ios_base::cur || !(mode & std::ios_base::in))
            return pos_type(off_type(-1));
        return pos_type(static_cast<off_type>(consumed_ - static_cast<uint64_t>(egptr() - gptr())));
    }

private:
    // One read of at most n bytes, repeated when a signal interrupts it; consumed_ counts what the
    // file has delivered.
    ssize_t read_some(char* out, size_t n) {
        ssize_t r = 0;
        do {
            r = ::read(fd_, out, n);
        } while (r < 0 && errno == EINTR);
        if (r > 0) consumed_ += static_cast<uint64_t>(r);
        return r;
    }

    int fd_;
    std::vector<char> buffer_;
    uint64_t consumed_ = 0;
};

[[noreturn]] void file_error(const char* what, const std::filesystem::path& path, int error) {
    throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// A file to read that does not exist. A plain runtime_error, as every file error: Python sees RuntimeError.
[[noreturn]] void missing_file(const std::filesystem::path& path) {
    throw std::runtime_error("Cannot read " + path.string() + ": the file does not exist.");
}

[[noreturn]] void refuse(const char* verb, const std::filesystem::path& path, const std::string& reason) {
    throw std::runtime_error(std::string("Refused to ") + verb + " " + path.string() + ": " + reason + ".");
}

// What a path names when it is not a regular file, in words.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

void refuse_unless_regular(const char* verb, const std::filesystem::path& path, mode_t mode) {
    if (!S_ISREG(mode)) refuse(verb, path, std::string("it is ") + kind_of(mode) + ", not a regular file");
}

// A failed stat or open of a path to read or write: the reasons a user can act on in words, others
// with the system's.
[[noreturn]] void path_error(const char* verb, const char* what, const std::filesystem::path& path, int error) {
    if (error == ENAMETOOLONG) refuse(verb, path, "the file name is too long");
    file_error(what, path, error);
}

// An empty path names no file; refused before anything is made for it.
void refuse_if_empty(const char* verb, const std::filesystem::path& path) {
    if (path.empty()) throw std::runtime_error(std::string("Refused to ") + verb + " a file: the path is empty.");
}

void write_through(FileWriteBuffer& buffer, const DataHeader& header, const std::vector<RawData>& items,
                   const std::filesystem::path& path) {
    std::ostream out(&buffer);
    write_container(out, header, items);
    const bool written = !out.bad();
    if (!buffer.finish() || !written) file_error("Cannot write file", path, buffer.error() != 0 ? buffer.error() : EIO);
}

// The file a path names once symbolic links are followed: a rename over a link would replace the
// link itself. A link that points nowhere names the file it would create. A loop of links never
// gets here: the stat of the path before it fails.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
    std::filesystem::path resolved = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(resolved, error))) return resolved;
        const std::filesystem::path link = std::filesystem::read_symlink(resolved, error);
        if (error) return resolved;
        resolved = link.is_absolute() ? link : resolved.parent_path() / link;
    }
    return resolved;
}

// The permission bits for a file that replaces `replaced`: its bits, at most 0600 for owner_only.
// When the new file cannot take the replaced file's group, its group bits are cut to what everyone
// had, so no one gains access.
mode_t replacing_mode(const struct stat& replaced, bool owner_only, bool same_group) {
    mode_t bits = replaced.st_mode & 0777;
    if (owner_only) bits &= 0600;
    if (!same_group) bits = (bits & ~mode_t{070}) | ((bits & (bits >> 3) & 07) << 3);
    return bits;
}

// Some random hex digits for a hidden name: a name of its own length, as one derived from the
// target's would be too long for a target whose own name is close to the file system's limit.
std::filesystem::path hidden_name(const std::filesystem::path& directory, std::random_device& random) {
    char name[32];
    std::snprintf(name, sizeof name, ".ostrel.%08x%08x.tmp", random(), random());
    return directory / name;
}

// Whether a folder entry has the form of the hidden names above, and of nothing else.
bool is_hidden_name(const char* name) {
    constexpr std::string_view prefix = ".ostrel.", suffix = ".tmp";
    const std::string_view n(name);
    if (n.size() != prefix.size() + 16 + suffix.size() || !n.starts_with(prefix) || !n.ends_with(suffix)) return false;
    return std::all_of(n.begin() + prefix.size(), n.end() - suffix.size(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A system call repeated while a signal interrupts it: 0, or the errno of its failure.
template <class Call>
int uninterrupted(Call&& call) {
    int result = 0;
    do {
        result = call();
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int sync_file(int fd) {
    return uninterrupted([&] { return ::fsync(fd); });
}

// Removes from a folder the hidden files of writers killed while their file had a hidden name:
// files of the hidden form that no writer holds locked (every writer locks its file before it has
// a hidden name and until that name is gone). The name must still be the locked file when it is
// removed. Whatever cannot be opened, locked or removed is left; nothing here fails a save.
void remove_abandoned_files(int directory_fd) {
    const int listing = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (!is_hidden_name(entry->d_name)) continue;
        struct stat named {}, opened {};
        // Only a regular file is opened: the open of a device may act on it.
        if (::fstatat(directory_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
            continue;
        const int fd = ::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(directory_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlinkat(directory_fd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(entries);
}

// The file a save writes, in the target's directory, which gets the target's name only once it is
// complete and on the disk. Where the file system has them it is an unnamed file (O_TMPFILE),
// which vanishes with the process if the writer is killed; elsewhere a hidden file created
// exclusively, removed on every failure the process lives through. The file is locked (flock)
// while it may have a hidden name, so that a later save can tell the hidden files of killed
// writers from those of live ones.
class PendingFile {
public:
    PendingFile(const std::filesystem::path& target, mode_t mode, const std::filesystem::path& shown)
        : directory_(target.has_parent_path() ? target.parent_path() : ".") {
        // The folder is opened to sync its entries once the file is named. A folder the writer may
        // not read cannot be opened so: the file's own data is still synced.
        directory_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory_fd_ < 0 && errno != EACCES) file_error("Cannot open file for writing", shown, errno);
#if defined(O_TMPFILE)
        // The unnamed file is given its name through /proc; without /proc it could never get one.
        if (::access("/proc/self/fd", X_OK) == 0) {
            fd_ = ::open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                unnamed_ = true;
                hold_lock();
                return;
            }
            // Only a file system (or kernel) without unnamed files falls back to a named one.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                file_error("Cannot open file for writing", shown, errno);
        }
#endif
        for (int attempt = 0; attempt < 100; ++attempt) {
            named_ = hidden_name(directory_, random_);
            fd_ = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ < 0) {
                if (errno != EEXIST) break;
                continue;
            }
            // Another save may take the new file for a killed writer's before it is locked here,
            // and then holds it locked while it removes it: the file is kept only when it is locked
            // at once (or the file system has no locks) and still has its name. Waiting for the
            // lock could wait for whoever else opened the file.
            const int lock = hold_lock();
            if (lock != EWOULDBLOCK && names_this_file(named_)) return;
            if (lock == EWOULDBLOCK && names_this_file(named_)) ::unlink(named_.c_str());
            ::close(std::exchange(fd_, -1));
            release_lock();
            errno = EEXIST;
        }
        const int error = errno;
        named_.clear();
        file_error("Cannot open file for writing", shown, error);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        // The hidden name goes before the lock: unlocked, it would be taken for a killed writer's.
        if (!named_.empty()) ::unlink(named_.c_str());
        if (fd_ >= 0) ::close(fd_);
        release_lock();
        if (directory_fd_ >= 0) ::close(directory_fd_);
    }

    int fd() const { return fd_; }

    // Gives the complete file the target's name: a new name at once when `replace` is false (or
    // the target appeared meanwhile: it is replaced as a save replaces it), otherwise a hidden name
    // first, renamed over the target, so the target is either the old file or the new one. The
    // file's data reaches the disk before it has any name, and the folder's entry after it has the
    // target's, so that after a crash the target is the old file or the complete new one. A file
    // that replaces one is given to `owner` (the replaced file's) just before the rename, where the
    // writer may give files away: a file it no longer owned could not be linked everywhere.
    void publish(const std::filesystem::path& target, bool replace, uid_t owner, const std::filesystem::path& shown) {
        if (const int error = sync_file(fd_); error != 0) file_error("Cannot write file", shown, error);
        if (named_.empty()) {
            if (!replace) {
                const int error = link_as(target);
                if (error == 0) {
                    if (!close_fd()) {
                        const int close_error = errno;
                        ::unlink(target.c_str());
                        file_error("Cannot write file", shown, close_error);
                    }
                    sync_directory(shown);
                    return;
                }
                if (error != EEXIST) file_error("Cannot write file", shown, error);
            }
            int error = EEXIST;
            for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
                named_ = hidden_name(directory_, random_);
                error = link_as(named_);
            }
            if (error != 0) {
                named_.clear();
                file_error("Cannot write file", shown, error);
            }
        }
        if (replace) {
            // A writer that may not give files away (EPERM) keeps the new file.
            [[maybe_unused]] const int given = ::fchown(fd_, owner, static_cast<gid_t>(-1));
        }
        if (!close_fd()) file_error("Cannot write file", shown, errno);
        if (::rename(named_.c_str(), target.c_str()) != 0) file_error("Cannot write file", shown, errno);
        named_.clear();
        renamed_ = true;
        sync_directory(shown);
    }

    // After a save that renamed an unnamed file over its target, removes the hidden files that
    // killed writers left in its folder. Only such saves look (the listing of a large folder takes
    // a while), and not where files cannot be unnamed (network file systems among them): the locks
    // there may not be seen from every machine that writes into the folder.
    void remove_abandoned() {
        release_lock();
        if (unnamed_ && renamed_ && directory_fd_ >= 0) remove_abandoned_files(directory_fd_);
    }

private:
    // Links the unnamed file as `name`: 0 or the errno. Through /proc first, which needs no
    // privilege; then by the descriptor itself, which some kernels allow only to privileged users.
    int link_as(const std::filesystem::path& name) const {
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
        if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        const int error = errno;
        if (error == EEXIST) return error;
#if defined(AT_EMPTY_PATH)
        if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
#endif
        return error;
    }

    // Makes the target's new entry in its folder durable. A failure is an error although the file
    // has its name by then: the save cannot say that a crash would keep it.
    void sync_directory(const std::filesystem::path& shown) const {
        if (directory_fd_ < 0) return;
        const int error = sync_file(directory_fd_);
        // EINVAL: a file system that cannot sync a folder.
        if (error != 0 && error != EINVAL) file_error("Cannot write file", shown, error);
    }

    // Locks the file, without waiting, on a descriptor of its own that stays open when the file's
    // is closed before the rename: 0, or the errno (EWOULDBLOCK: someone else holds it; others: a
    // file system without locks, which leaves it unlocked).
    int hold_lock() {
        const int error = uninterrupted([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); });
        if (error == 0) lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        return error;
    }
    void release_lock() {
        if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
    }

    bool names_this_file(const std::filesystem::path& name) const {
        struct stat named {}, opened {};
        return ::lstat(name.c_str(), &named) == 0 && ::fstat(fd_, &opened) == 0 && named.st_dev == opened.st_dev &&
               named.st_ino == opened.st_ino;
    }

    // Closes the descriptor; false, with errno set, when the close reports an error.
    bool close_fd() { return ::close(std::exchange(fd_, -1)) == 0; }

    std::filesystem::path directory_;
    std::filesystem::path named_;  // a hidden name of the file while it has one that is not the target's
    std::random_device random_;
    int fd_ = -1;
    int lock_fd_ = -1;  // shares the file's lock, held while the file may have a hidden name
    int directory_fd_ = -1;
    bool unnamed_ = false;
    bool renamed_ = false;
};

}  // namespace

void save_to_bytes(std::span<uint8_t> bytes, const DataHeader& header, const std::vector<RawData>& items) {
    if (container_nbytes(header, items) > bytes.size()) throw std::runtime_error("Buffer size mismatch");
    MemoryOStream out(bytes.data(), bytes.size());
    write_file_header(header, out);
    uint64_t at = header_nbytes + header.item_types.size() + extra_int_nbytes * header.extra_ints.size();
    for (const RawData& item : items) at += write_item(item, bytes.subspan(at));
}

void save_to_file(const std::filesystem::path& path, const DataHeader& header, const std::vector<RawData>& items,
                  FileAccess access) {
    refuse_if_empty("write", path);
    container_nbytes(header, items);  // refuses what cannot be written before the file is touched
    const bool owner_only = access == FileAccess::owner_only;
    // Only a regular file is written, and nothing else is opened: the open of a pipe for writing
    // waits for a reader, and a device or a socket cannot be replaced. A path the reads refuse (a
    // loop of links, a name the file system refuses) is refused as they refuse it, before anything
    // is made for it; only a missing file is created.
    struct stat existing {};
    bool replace = ::stat(path.c_str(), &existing) == 0;
    if (!replace && errno != ENOENT) path_error("write", "Cannot open file for writing", path, errno);
    if (replace) refuse_unless_regular("write", path, existing.st_mode);
    const std::filesystem::path target = resolve_links(path);
    // The container goes to a new file beside the target, which replaces the target only once it
    // is completely written: a failed save leaves an existing file as it was. The new file starts
    // owner-only when it replaces one, and then takes the replaced file's owner and group where
    // the writer may give them (it owns the file and is in its group, or it may give files away),
    // and its bits.
    PendingFile pending(target, owner_only || replace ? 0600 : 0666, path);
    if (replace) {
        struct stat made {};
        if (::fstat(pending.fd(), &made) != 0) file_error("Cannot write file", path, errno);
        const bool same_group = made.st_gid == existing.st_gid || ::fchown(pending.fd(), -1, existing.st_gid) == 0;
        if (::fchmod(pending.fd(), replacing_mode(existing, owner_only, same_group)) != 0)
            file_error("Cannot write file", path, errno);
    }
    FileWriteBuffer buffer(pending.fd());
    write_through(buffer, header, items, path);
    pending.publish(target, replace, existing.st_uid, path);
    pending.remove_abandoned();
}

SerializedData load_from_bytes(std::span<const uint8_t> bytes, DataType expected_type,
                               const ContainerRequirements& requirements) {
    MemoryIStream in(bytes.data(), bytes.size());
    return read_container(in, bytes.size(), expected_type, ContainerSource::bytes, requirements);
}

SerializedData load_from_file(const std::filesystem::path& path, DataType expected_type,
                              const ContainerRequirements& requirements) {
    refuse_if_empty("read", path);
    // What the path names is looked at first (a socket cannot be opened at all), then opened
    // without waiting: the open of a pipe without a writer would block until one came. What was
    // opened is looked at again, not what the path names by then, and only a regular file is read.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) missing_file(path);
        path_error("read", "Cannot open file for reading", path, errno);
    }
    refuse_unless_regular("read", path, named.st_mode);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) missing_file(path);
        path_error("read", "Cannot open file for reading", path, errno);
    }
    FileReadBuffer buffer(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) file_error("Cannot open file for reading", path, errno);
    refuse_unless_regular("read", path, opened.st_mode);
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        file_error("Cannot open file for reading", path, errno);
    std::istream in(&buffer);
    return read_container(in, static_cast<uint64_t>(opened.st_size), expected_type, ContainerSource::file,
                          requirements);
}

}  // namespace ostrel::fhe
