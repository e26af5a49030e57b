#include "ostrel/data/serialization/container_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <streambuf>
#include <string>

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
    explicit FileWriteBuffer(int fd) : fd_(fd), buffer_(1 << 16) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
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

[[noreturn]] void file_error(const char* what, const std::filesystem::path& path, int error) {
    throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

void save_to_bytes(std::span<uint8_t> bytes, const DataHeader& header, const std::vector<RawData>& items) {
    if (container_nbytes(header, items) > bytes.size()) throw std::runtime_error("Buffer size mismatch");
    MemoryOStream out(bytes.data(), bytes.size());
    write_container(out, header, items);
}

void save_to_file(const std::filesystem::path& path, const DataHeader& header, const std::vector<RawData>& items,
                  FileAccess access) {
    container_nbytes(header, items);  // refuses what cannot be written before the file is touched
    const bool owner_only = access == FileAccess::owner_only;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) file_error("Cannot open file for writing", path, errno);
    FileWriteBuffer buffer(fd);
    if (owner_only) {
        // An existing file keeps its mode through O_TRUNC: restrict it before anything is written.
        struct stat st {};
        if (::fstat(fd, &st) != 0) file_error("Cannot write file", path, errno);
        if (S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0)
            file_error("Cannot restrict the permissions of file", path, errno);
    }
    std::ostream out(&buffer);
    write_container(out, header, items);
    const bool written = !out.bad();
    if (!buffer.close() || !written) file_error("Cannot write file", path, buffer.error() != 0 ? buffer.error() : EIO);
}

SerializedData load_from_bytes(std::span<const uint8_t> bytes, DataType expected_type,
                               const ContainerRequirements& requirements) {
    MemoryIStream in(bytes.data(), bytes.size());
    return read_container(in, bytes.size(), expected_type, ContainerSource::bytes, requirements);
}

SerializedData load_from_file(const std::filesystem::path& path, DataType expected_type,
                              const ContainerRequirements& requirements) {
    errno = 0;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    const int open_error = in.is_open() ? 0 : (errno != 0 ? errno : EIO);
    // A missing path fails here with the file system's error, before anything is read.
    const uint64_t size = std::filesystem::file_size(path);
    if (open_error != 0) file_error("Cannot open file for reading", path, open_error);
    return read_container(in, size, expected_type, ContainerSource::file, requirements);
}

}  // namespace ostrel::fhe
