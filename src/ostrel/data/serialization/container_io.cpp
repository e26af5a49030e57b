#include "ostrel/data/serialization/container_io.h"

#include <fcntl.h>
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
#include <vector>

#include "ostrel/data/serialization/memory_stream.h"

namespace ostrel::fhe {

namespace {

void write_container(std::ostream& out, const DataHeader& header, const std::vector<RawData>& items) {
    write_file_header(header, out);
    for (const RawData& item : items) write_item(item, out);
}

// An output buffer over a file descriptor that remembers the first failed system call, so a
// save can report a full disk or an I/O error instead of returning as if it had written.
class FileWriteBuffer : public std::streambuf {
public:
    explicit FileWriteBuffer(int fd) : fd_(fd), buffer_(1 << 16) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    FileWriteBuffer(const FileWriteBuffer&) = delete;
    FileWriteBuffer& operator=(const FileWriteBuffer&) = delete;
    ~FileWriteBuffer() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Flushes and closes; false (with the errno kept) when anything failed on the way.
    bool close() {
        const bool flushed = flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && error_ == 0) error_ = errno;
        return flushed && error_ == 0;
    }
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

void write_through(FileWriteBuffer& buffer, const DataHeader& header, const std::vector<RawData>& items,
                   const std::filesystem::path& path) {
    std::ostream out(&buffer);
    write_container(out, header, items);
    const bool written = !out.bad();
    if (!buffer.close() || !written) file_error("Cannot write file", path, buffer.error() != 0 ? buffer.error() : EIO);
}

// The file a path names once symbolic links are followed: a rename over a link would replace the
// link itself. A link that points nowhere names the file it would create.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
    std::filesystem::path resolved = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(resolved, error))) return resolved;
        const std::filesystem::path link = std::filesystem::read_symlink(resolved, error);
        if (error) return resolved;
        resolved = link.is_absolute() ? link : resolved.parent_path() / link;
    }
    return resolved;  // a loop of links: the open fails with the system's reason
}

// A new file created exclusively in the target's directory, with the given mode from the start
// (narrowed by the umask as any new file). Removed unless rename_over succeeds.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& target, mode_t mode, const std::filesystem::path& shown) {
        const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
        // A name of its own length: one derived from the target's would be too long for a target
        // whose own name is close to the file system's limit.
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, ".ostrel.%08x%08x.tmp", random(), random());
            path_ = directory / name;
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) return;
            if (errno != EEXIST) break;
        }
        const int error = errno;
        path_.clear();
        file_error("Cannot open file for writing", shown, error);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // The descriptor passes to the caller, who closes it.
    int release_fd() { return std::exchange(fd_, -1); }

    void rename_over(const std::filesystem::path& target, const std::filesystem::path& shown) {
        if (::rename(path_.c_str(), target.c_str()) != 0) file_error("Cannot write file", shown, errno);
        path_.clear();
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace

MissingFileError::MissingFileError(const std::filesystem::path& path)
    : std::runtime_error(std::string(std::strerror(ENOENT)) + ": " + path.string()), path_(path) {}

void save_to_bytes(std::span<uint8_t> bytes, const DataHeader& header, const std::vector<RawData>& items) {
    if (container_nbytes(header, items) > bytes.size()) throw std::runtime_error("Buffer size mismatch");
    MemoryOStream out(bytes.data(), bytes.size());
    write_file_header(header, out);
    uint64_t at = header_nbytes + header.item_types.size() + extra_int_nbytes * header.extra_ints.size();
    for (const RawData& item : items) at += write_item(item, bytes.subspan(at));
}

void save_to_file(const std::filesystem::path& path, const DataHeader& header, const std::vector<RawData>& items,
                  FileAccess access) {
    container_nbytes(header, items);  // refuses what cannot be written before the file is touched
    const bool owner_only = access == FileAccess::owner_only;
    const std::filesystem::path target = resolve_links(path);
    // Only a regular file is written, and nothing else is opened: the open of a pipe for writing
    // waits for a reader, and a device or a socket cannot be replaced. A name the file system
    // refuses is reported before a temporary is made for it.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0)
        refuse_unless_regular("write", path, existing.st_mode);
    else if (errno == ENAMETOOLONG)
        refuse("write", path, "the file name is too long");
    // The container goes to a new file beside the target, which replaces the target only once
    // it is completely written and closed: a failed save leaves an existing file as it was.
    TemporaryFile temporary(target, owner_only ? 0600 : 0666, path);
    FileWriteBuffer buffer(temporary.release_fd());
    write_through(buffer, header, items, path);
    temporary.rename_over(target, path);
}

SerializedData load_from_bytes(std::span<const uint8_t> bytes, DataType expected_type,
                               const ContainerRequirements& requirements) {
    MemoryIStream in(bytes.data(), bytes.size());
    return read_container(in, bytes.size(), expected_type, ContainerSource::bytes, requirements);
}

SerializedData load_from_file(const std::filesystem::path& path, DataType expected_type,
                              const ContainerRequirements& requirements) {
    // What the path names is looked at first (a socket cannot be opened at all), then opened
    // without waiting: the open of a pipe without a writer would block until one came. What was
    // opened is looked at again, not what the path names by then, and only a regular file is read.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) throw MissingFileError(path);
        path_error("read", "Cannot open file for reading", path, errno);
    }
    refuse_unless_regular("read", path, named.st_mode);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw MissingFileError(path);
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
