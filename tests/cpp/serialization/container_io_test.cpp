// link: ostrel_data
// The file and byte-range entry points: identical bytes, size messages of each source, failed
// writes reported as errors, a failed write that leaves an existing file as it was, and what a
// save syncs to the disk, in which order.

#include "ostrel/data/serialization/container_io.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <vector>

#include "serialization/serialization_test_support.h"

// The calls that sync, name and rename a file, seen by the tests: while `recording`, each call is
// written down (names by their file names, hidden names in their general form) and a sync may be
// made to fail. Otherwise, and after being written down, each call is the C library's.
namespace sync_trace {
bool recording = false;
std::vector<std::string> calls;
std::vector<ino_t> synced_files;  // the inode of each file synced
int file_sync_error = 0;          // the errno of the next file syncs, while file_sync_failures > 0
int file_sync_failures = 0;
int folder_sync_error = 0;

std::string shown(const char* path) {
    const std::string name = std::filesystem::path(path).filename();
    return name.starts_with(".ostrel.") && name.ends_with(".tmp") ? ".ostrel.*.tmp" : name;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace sync_trace

extern "C" int fsync(int fd) {
    using namespace sync_trace;
    struct stat st {};
    if (recording && ::fstat(fd, &st) == 0) {
        const bool folder = S_ISDIR(st.st_mode);
        calls.push_back(folder ? "sync folder" : "sync file");
        if (!folder) synced_files.push_back(st.st_ino);
        if (folder && folder_sync_error != 0) {
            errno = folder_sync_error;
            return -1;
        }
        if (!folder && file_sync_failures > 0) {
            --file_sync_failures;
            errno = file_sync_error;
            return -1;
        }
    }
    return next<int (*)(int)>("fsync")(fd);
}

extern "C" int linkat(int from_fd, const char* from, int to_fd, const char* to, int flags) noexcept {
    if (sync_trace::recording) sync_trace::calls.push_back("link " + sync_trace::shown(to));
    using Linkat = int (*)(int, const char*, int, const char*, int);
    return sync_trace::next<Linkat>("linkat")(from_fd, from, to_fd, to, flags);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    if (sync_trace::recording)
        sync_trace::calls.push_back("rename " + sync_trace::shown(from) + " " + sync_trace::shown(to));
    return sync_trace::next<int (*)(const char*, const char*)>("rename")(from, to);
}

namespace ostrel::fhe {
namespace {

using test::expect_error;
using test::make_item;
using test::OwnedItem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

class ContainerIoTest : public ::testing::Test {
protected:
    ContainerIoTest() : owned(make_item(DataType::SecretKey, 3, 0x22, 0, 3, 2, 1, {})) {
        header = make_data_header(1, DataType::SecretKey, SchemePreset::P6, 2, 3, 1);
        items = {owned.item};
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(container_nbytes(header, items));
        save_to_bytes(out, header, items);
        return out;
    }

    static mode_t mode_of(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 0777;
    }

    // Runs f, expecting a std::runtime_error whose text starts with `prefix`.
    template <class F>
    static void expect_error_starting(F&& f, const std::string& prefix) {
        try {
            f();
            ADD_FAILURE() << "no exception, expected: " << prefix;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
        }
    }

    OwnedItem owned;
    DataHeader header;
    std::vector<RawData> items;
    ScratchDir dir;
};

TEST_F(ContainerIoTest, FileAndBytesHoldTheSameContainer) {
    const auto path = dir / "key.bin";
    save_to_file(path, header, items);
    const std::vector<uint8_t> b = bytes();
    EXPECT_EQ(read_file(path), b);
    SerializedData loaded = load_from_file(path, DataType::SecretKey);
    ASSERT_EQ(loaded.items.size(), 1u);
    EXPECT_EQ(test::item_words(loaded.items[0]), test::item_words(owned.item));
}

TEST_F(ContainerIoTest, TrailingBytesAreASizeMismatchOfTheirSource) {
    std::vector<uint8_t> b = bytes();
    b.push_back(0);
    expect_error([&] { load_from_bytes(b, DataType::SecretKey); }, "Buffer size mismatch");
    write_file(dir / "long.bin", b);
    expect_error([&] { load_from_file(dir / "long.bin", DataType::SecretKey); }, "File size mismatch");
    b.pop_back();
    b.pop_back();
    write_file(dir / "short.bin", b);
    expect_error([&] { load_from_file(dir / "short.bin", DataType::SecretKey); }, "File size mismatch");
}

// What is not a regular file is refused by name before anything is read or written; a pipe is
// never opened, so nothing waits for a writer or a reader. A missing file and an empty path say so.
TEST_F(ContainerIoTest, PathsOfNoRegularFileAreRefusedByWhatTheyAre) {
    expect_error([&] { load_from_file(dir / "missing.bin", DataType::SecretKey); },
                 "Cannot read " + (dir / "missing.bin").string() + ": the file does not exist.");
    expect_error([&] { load_from_file("", DataType::SecretKey); }, "Refused to read a file: the path is empty.");
    expect_error([&] { save_to_file("", header, items); }, "Refused to write a file: the path is empty.");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::pair<std::filesystem::path, std::string> refused[] = {
        {dir.path(), "a directory"}, {dir / "pipe", "a FIFO"}, {"/dev/null", "a device"}};
    for (const auto& [path, what] : refused) {
        expect_error([&] { load_from_file(path, DataType::SecretKey); },
                     "Refused to read " + path.string() + ": it is " + what + ", not a regular file.");
        expect_error([&] { save_to_file(path, header, items); },
                     "Refused to write " + path.string() + ": it is " + what + ", not a regular file.");
    }
    const std::filesystem::path long_name = dir / std::string(300, 'x');
    expect_error([&] { load_from_file(long_name, DataType::SecretKey); },
                 "Refused to read " + long_name.string() + ": the file name is too long.");
    expect_error([&] { save_to_file(long_name, header, items); },
                 "Refused to write " + long_name.string() + ": the file name is too long.");
    // A name just below the limit is written: the temporary beside it has a short name of its own.
    save_to_file(dir / std::string(255, 'y'), header, items);
    EXPECT_EQ(read_file(dir / std::string(255, 'y')), bytes());
}

TEST_F(ContainerIoTest, SavingOverALongerFileLeavesOnlyTheNewContainer) {
    const auto path = dir / "key.bin";
    write_file(path, std::vector<uint8_t>(5000, 0xAB));
    save_to_file(path, header, items);
    EXPECT_EQ(read_file(path), bytes());
}

TEST_F(ContainerIoTest, FailedWritesAreErrors) {
    expect_error_starting([&] { save_to_file(dir / "no" / "such" / "dir.bin", header, items); },
                          "Cannot open file for writing");
    if (::geteuid() != 0) {  // root writes anywhere
        std::filesystem::permissions(dir.path(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        expect_error_starting([&] { save_to_file(dir / "denied.bin", header, items); }, "Cannot open file for writing");
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    }
}

TEST_F(ContainerIoTest, ShortRangesAreRefusedUntouched) {
    const size_t size = container_nbytes(header, items);
    std::vector<uint8_t> range(size - 1, 0x5A);
    expect_error([&] { save_to_bytes(range, header, items); }, "Buffer size mismatch");
    EXPECT_EQ(range, std::vector<uint8_t>(size - 1, 0x5A));
    std::vector<uint8_t> longer(size + 3, 0x5A);
    save_to_bytes(longer, header, items);
    EXPECT_EQ(std::vector<uint8_t>(longer.begin(), longer.begin() + size), bytes());
    EXPECT_EQ(std::vector<uint8_t>(longer.begin() + size, longer.end()), std::vector<uint8_t>(3, 0x5A));
}

TEST_F(ContainerIoTest, OwnerOnlyFilesAreMode0600) {
    const auto fresh = dir / "fresh.bin";
    save_to_file(fresh, header, items, FileAccess::owner_only);
    EXPECT_EQ(mode_of(fresh), 0600u);

    const mode_t mask = ::umask(022);
    save_to_file(dir / "standard.bin", header, items);
    ::umask(mask);
    EXPECT_EQ(mode_of(dir / "standard.bin"), 0644u);
}

// A file that replaces another takes its permission bits, never wider; owner_only keeps at most
// the owner's of them.
TEST_F(ContainerIoTest, AReplacedFilesBitsAreKept) {
    const auto path = dir / "key.bin";
    struct Case {
        mode_t old;
        FileAccess access;
        mode_t expected;
    };
    const Case cases[] = {{0600, FileAccess::standard, 0600}, {0640, FileAccess::standard, 0640},
                          {0604, FileAccess::standard, 0604}, {0666, FileAccess::standard, 0666},
                          {0644, FileAccess::owner_only, 0600}, {0400, FileAccess::owner_only, 0400},
                          {0777, FileAccess::owner_only, 0600}};
    const mode_t mask = ::umask(077);
    for (const Case& c : cases) {
        write_file(path, {1, 2, 3});
        std::filesystem::permissions(path, std::filesystem::perms(c.old));
        save_to_file(path, header, items, c.access);
        EXPECT_EQ(mode_of(path), c.expected) << std::oct << c.old;
        EXPECT_EQ(read_file(path), bytes());
    }
    ::umask(mask);
}

// Entries of the scratch directory, temporaries included.
std::vector<std::string> entries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A write cut short by the file-size limit (in a child process, SIGXFSZ ignored so the write
// fails with EFBIG) is an error; the file it would have replaced keeps its bytes and mode, and
// no temporary is left behind.
TEST_F(ContainerIoTest, AWriteCutShortLeavesTheExistingFileAsItWas) {
    const auto path = dir / "key.bin";
    const std::vector<uint8_t> before(40, 0x11);
    write_file(path, before);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 1;
        try {
            save_to_file(path, header, items, FileAccess::owner_only);
        } catch (const std::runtime_error& e) {
            code = std::string(e.what()).starts_with("Cannot write file " + path.string() + ": File too large") ? 0 : 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key.bin"});
}

TEST_F(ContainerIoTest, AWriteIntoAMissingDirectoryLeavesNothing) {
    expect_error_starting(
        [&] { save_to_file(dir / "missing" / "key.bin", header, items); },
        "Cannot open file for writing " + (dir / "missing" / "key.bin").string() + ": No such file or directory");
    EXPECT_TRUE(entries(dir.path()).empty());
}

// A path through a symbolic link replaces the file the link names; the link stays a link.
TEST_F(ContainerIoTest, AWriteThroughALinkReplacesItsTarget) {
    const auto target = dir / "target.bin";
    write_file(target, {1, 2, 3});
    std::filesystem::create_symlink("target.bin", dir / "link.bin");
    save_to_file(dir / "link.bin", header, items, FileAccess::owner_only);
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(dir / "link.bin")));
    EXPECT_EQ(read_file(target), bytes());
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.bin", "target.bin"}));
}

// A loop of symbolic links is refused for writing as for reading, and the links stay as they were.
TEST_F(ContainerIoTest, ALoopOfLinksIsRefusedAndLeftAsItWas) {
    std::filesystem::create_symlink("b", dir / "a");
    std::filesystem::create_symlink("a", dir / "b");
    expect_error([&] { load_from_file(dir / "a", DataType::SecretKey); },
                 "Cannot open file for reading " + (dir / "a").string() + ": Too many levels of symbolic links");
    expect_error([&] { save_to_file(dir / "a", header, items); },
                 "Cannot open file for writing " + (dir / "a").string() + ": Too many levels of symbolic links");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "a"), "b");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "b"), "a");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// Without /proc an unnamed file could never be named: the save falls back to a hidden file renamed
// over the target, with the same bits and nothing left behind. Run in a child whose mount namespace
// has no /proc (where the system lets it make one).
TEST_F(ContainerIoTest, WithoutUnnamedFilesAHiddenFileIsRenamedOver) {
    const auto old = dir / "old.bin";
    write_file(old, {1, 2, 3});
    std::filesystem::permissions(old, std::filesystem::perms(0640));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self/fd", F_OK) == 0)
            ::_exit(77);
        try {
            save_to_file(old, header, items);
            save_to_file(dir / "new.bin", header, items, FileAccess::owner_only);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace without /proc here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(old), bytes());
    EXPECT_EQ(mode_of(old), 0640u);
    EXPECT_EQ(read_file(dir / "new.bin"), bytes());
    EXPECT_EQ(mode_of(dir / "new.bin"), 0600u);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"new.bin", "old.bin"}));
}

// Whether the scratch directory's file system has unnamed files (O_TMPFILE).
bool has_unnamed_files(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Records the calls of one save, with the syncs failing as a case asks.
class SaveTrace {
public:
    SaveTrace(int file_error = 0, int file_failures = 0, int folder_error = 0) {
        sync_trace::calls.clear();
        sync_trace::synced_files.clear();
        sync_trace::file_sync_error = file_error;
        sync_trace::file_sync_failures = file_failures;
        sync_trace::folder_sync_error = folder_error;
        sync_trace::recording = true;
    }
    ~SaveTrace() { sync_trace::recording = false; }
};

ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

// A save reaches the disk before it reports success: the new file's data is synced before the file
// has any name, and the folder after the file has the target's name, for a new file (linked in)
// and for one that replaces another (linked under a hidden name, renamed over it).
TEST_F(ContainerIoTest, ASaveSyncsItsFileBeforeNamingItAndTheFolderAfter) {
    if (!has_unnamed_files(dir.path())) GTEST_SKIP() << "this file system has no unnamed files";
    const auto path = dir / "key.bin";
    const std::vector<std::string> expected[] = {
        {"sync file", "link key.bin", "sync folder"},
        {"sync file", "link .ostrel.*.tmp", "rename .ostrel.*.tmp key.bin", "sync folder"}};
    for (const auto& calls : expected) {
        {
            SaveTrace trace;
            save_to_file(path, header, items, FileAccess::owner_only);
        }
        EXPECT_EQ(sync_trace::calls, calls);
        EXPECT_EQ(sync_trace::synced_files, std::vector<ino_t>{inode_of(path)});
        EXPECT_EQ(read_file(path), bytes());
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key.bin"});
}

// A sync a signal interrupts is made again; a sync that fails is the save's error. A failed sync
// of the file leaves the old file and nothing else; a failed sync of the folder comes when the new
// file has its name, and says that it may not outlive a crash.
TEST_F(ContainerIoTest, FailedSyncsAreErrorsAndInterruptedOnesAreRepeated) {
    if (!has_unnamed_files(dir.path())) GTEST_SKIP() << "this file system has no unnamed files";
    const auto path = dir / "key.bin";
    const std::string error = "Cannot write file " + path.string() + ": ";
    struct Case {
        int file_error, file_failures, folder_error;
        std::string message;  // empty: the save succeeds
        bool replaced;
    };
    const Case cases[] = {{EINTR, 2, 0, "", true},
                          {EIO, 1, 0, error + "Input/output error", false},
                          {ENOSPC, 1, 0, error + "No space left on device", false},
                          {0, 0, EIO, error + "Input/output error", true}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> before(40, 0x11);
        write_file(path, before);
        {
            SaveTrace trace(c.file_error, c.file_failures, c.folder_error);
            if (c.message.empty())
                save_to_file(path, header, items);
            else
                expect_error([&] { save_to_file(path, header, items); }, c.message);
        }
        EXPECT_EQ(std::count(sync_trace::calls.begin(), sync_trace::calls.end(), "sync file"),
                  c.file_error == EINTR ? 3 : 1);
        EXPECT_EQ(read_file(path), c.replaced ? bytes() : before) << c.message;
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key.bin"}) << c.message;
    }
}

// A file that replaces a file of another user keeps that user and group as its owner, where the
// writer may give files away; its set-id bits are dropped.
TEST_F(ContainerIoTest, AReplacedFilesOwnerIsKeptWhereTheWriterMayGiveIt) {
    const auto path = dir / "key.bin";
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    write_file(path, {1, 2, 3});
    if (::chown(path.c_str(), other, other) != 0 || ::chmod(path.c_str(), 0600) != 0)
        GTEST_SKIP() << "making a file of another user needs root (CAP_CHOWN and CAP_FOWNER)";
    struct Case {
        mode_t old;
        FileAccess access;
        mode_t expected;
    };
    const Case cases[] = {{0600, FileAccess::standard, 0600},
                          {0640, FileAccess::standard, 0640},
                          {0644, FileAccess::owner_only, 0600},
                          {06750, FileAccess::standard, 0750}};
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        write_file(path, {1, 2, 3});
        ASSERT_EQ(::chown(path.c_str(), other, other), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.old), 0);
        save_to_file(path, header, items, c.access);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other) << std::oct << c.old;
        EXPECT_EQ(st.st_gid, other) << std::oct << c.old;
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.old;
        EXPECT_EQ(read_file(path), bytes());
    }
}

// A save that replaces a file removes the hidden files that writers killed between naming and
// renaming their file left in its folder, and nothing else: not a hidden file a live writer holds
// locked, nor a name of another form, a link or a folder.
TEST_F(ContainerIoTest, ASaveRemovesOnlyTheHiddenFilesOfKilledWriters) {
    if (!has_unnamed_files(dir.path())) GTEST_SKIP() << "this file system has no unnamed files";
    write_file(dir / "key.bin", {0});
    const std::string abandoned[] = {".ostrel.0123456789abcdef.tmp", ".ostrel.00000000ffffffff.tmp"};
    for (const auto& name : abandoned) write_file(dir / name, {1, 2, 3});
    const std::string live = ".ostrel.fedcba9876543210.tmp";
    write_file(dir / live, {4, 5, 6});
    const int held = ::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::vector<std::string> kept = {live, ".ostrel.0123456789ABCDEF.tmp", ".ostrel.0123456789abcdef.tmp.bak",
                                     ".ostrel.12345.tmp", "key.bin"};
    for (const auto& name : std::vector<std::string>(kept.begin() + 1, kept.end() - 1))
        write_file(dir / name, {7});
    kept.push_back(".ostrel.1111111111111111.tmp");
    std::filesystem::create_directory(dir / kept.back());
    kept.push_back(".ostrel.2222222222222222.tmp");
    std::filesystem::create_symlink("key.bin", dir / kept.back());
    std::sort(kept.begin(), kept.end());

    save_to_file(dir / "key.bin", header, items);
    EXPECT_EQ(entries(dir.path()), kept);
    EXPECT_EQ(read_file(dir / live), (std::vector<uint8_t>{4, 5, 6}));
    ::close(held);
    save_to_file(dir / "key.bin", header, items);
    kept.erase(std::find(kept.begin(), kept.end(), live));
    EXPECT_EQ(entries(dir.path()), kept);
}

}  // namespace
}  // namespace ostrel::fhe
