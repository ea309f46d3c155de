// The POSIX core of pack_file and unpack_file: what each kind of target gets,
// the outcome of each failure, and a name that changes while it is written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/brindle/message_pack/_cpp/file_core.hpp"

namespace {

namespace fs = std::filesystem;
using Brindle::FileIo::Outcome;
using Brindle::FileIo::Step;
using Brindle::FileIo::Written;

// The payload every write in this file passes; ENCODED below holds the same bytes as a string so
// file contents can be compared with it.
const std::vector<std::uint8_t> DATA = {0x92, 0x01, 0xa1, 0x78};

// A fresh directory in `base`, removed with everything in it.
class Directory {
public:
    // mkdtemp overwrites the trailing XXXXXX in the string's own buffer, so the writable data() of
    // a std::string is passed; path_ is set only after creation succeeds, and a failure throws.
    explicit Directory(const fs::path& base = fs::temp_directory_path()) {
        std::string name = (base / "brindle-core-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = name;
    }
    // The error_code overload of remove_all keeps the destructor from throwing, and any failure to
    // remove is ignored.
    ~Directory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Copying is deleted so that two objects never remove the same directory.
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

    // The names in the directory.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        // directory_iterator gives no set order, so the names are sorted before they are compared
        // with a sorted expected list.
        for (const auto& entry : fs::directory_iterator(path_)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    fs::path path_;
};

std::string content_of(const fs::path& path) {
    // The whole file is read in binary; a file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// chmod runs after the stream has created the file, so the final mode is exactly `mode` whatever
// the umask is; chmod's result is not checked.
void put(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

struct stat stat_of(const fs::path& path, bool follow = true) {
    struct stat info {};
    // `follow` chooses stat or lstat. A failure adds a test failure and returns a zeroed struct.
    EXPECT_EQ((follow ? ::stat : ::lstat)(path.c_str(), &info), 0) << path;
    return info;
}

Outcome write(const fs::path& path, bool unnamed = true) {
    // Every write goes through write_file with always_go_on as its go-on callback; `unnamed` is
    // passed on unchanged.
    return Brindle::FileIo::write_file(path.string(), DATA.data(), DATA.size(), Brindle::FileIo::always_go_on, unnamed);
}

const std::string ENCODED(DATA.begin(), DATA.end());

// --- the target table ---------------------------------------------------------------

struct TargetCase {
    // Used both to report failures and, with '-' turned into '_', as the test's parameter name.
    const char* name;
    // Makes the target in the directory; returns the path given to write_file
    // and the file whose content is checked.
    std::function<std::pair<fs::path, fs::path>(const Directory&)> make;
    // For rows that fail, `written` and `same_inode` are never read.
    Step step;                       // DONE, or where it fails
    Written written;                 // how, when it succeeds
    bool same_inode;                 // the checked file keeps its inode
    // Must be sorted, because names() returns sorted names.
    std::vector<std::string> names;  // the directory's names afterwards
};

std::pair<fs::path, fs::path> regular(const Directory& dir) {
    put(dir / "target", "old content");
    return {dir / "target", dir / "target"};
}

// Rows that end DONE as REPLACED get a new inode. Rows that end IN_PLACE keep the inode that
// another name (a hard link or an open descriptor) also reaches. Rows that fail at OPEN leave the
// directory unchanged and have no file to check.
const TargetCase TARGETS[] = {
    {"regular", regular, Step::DONE, Written::REPLACED, false, {"target"}},
    {"new",
     [](const Directory& dir) {
         return std::pair{dir / "target", dir / "target"};
     },
     Step::DONE,
     Written::REPLACED,
     false,
     {"target"}},
    {"symlink",
     [](const Directory& dir) {
         put(dir / "file", "old content");
         fs::create_symlink("file", dir / "link");
         return std::pair{dir / "link", dir / "file"};
     },
     Step::DONE,
     Written::REPLACED,
     false,
     {"file", "link"}},
    {"dangling-symlink",
     [](const Directory& dir) {
         fs::create_symlink("file", dir / "link");
         return std::pair{dir / "link", dir / "file"};
     },
     Step::DONE,
     Written::REPLACED,
     false,
     {"file", "link"}},
    {"symlink-chain",
     [](const Directory& dir) {
         put(dir / "file", "old content");
         fs::create_symlink("file", dir / "one");
         fs::create_symlink(dir / "one", dir / "two");
         return std::pair{dir / "two", dir / "file"};
     },
     Step::DONE,
     Written::REPLACED,
     false,
     {"file", "one", "two"}},
    {"hard-link",
     [](const Directory& dir) {
         // The old content is longer than DATA, so an in-place write that did not truncate would
         // leave old bytes behind, and the content check would fail.
         put(dir / "file", "old content that is longer");
         fs::create_hard_link(dir / "file", dir / "other");
         return std::pair{dir / "file", dir / "other"};
     },
     Step::DONE,
     Written::IN_PLACE,
     true,
     {"file", "other"}},
    {"procfs-link",
     [](const Directory& dir) {
         put(dir / "file", "old content that is longer");
         const int fd = ::open((dir / "file").c_str(), O_WRONLY | O_CLOEXEC);
         // The descriptor is deliberately kept open, so the /proc/self/fd path still names the
         // file after this lambda returns.
         static std::vector<int> kept;  // open until the process ends
         kept.push_back(fd);
         return std::pair{fs::path("/proc/self/fd/" + std::to_string(fd)), dir / "file"};
     },
     Step::DONE,
     Written::IN_PLACE,
     true,
     {"file"}},
    {"directory",
     [](const Directory& dir) {
         fs::create_directory(dir / "sub");
         return std::pair{dir / "sub", fs::path()};
     },
     Step::OPEN,
     Written::IN_PLACE,
     false,
     {"sub"}},
    {"trailing-slash",
     [](const Directory& dir) {
         // A trailing slash asks for a directory, so opening it as a file fails.
         return std::pair{fs::path(dir.path().string() + "/"), fs::path()};
     },
     Step::OPEN,
     Written::IN_PLACE,
     false,
     {}},
    {"missing-directory",
     [](const Directory& dir) {
         return std::pair{dir / "no" / "target", fs::path()};
     },
     Step::OPEN,
     Written::IN_PLACE,
     false,
     {}},
    {"symlink-loop",
     [](const Directory& dir) {
         // Two links that point at each other fail to resolve at OPEN, and both names remain.
         fs::create_symlink("b", dir / "a");
         fs::create_symlink("a", dir / "b");
         return std::pair{dir / "a", fs::path()};
     },
     Step::OPEN,
     Written::IN_PLACE,
     false,
     {"a", "b"}},
};

class Targets : public testing::TestWithParam<TargetCase> {};

TEST_P(Targets, EachKindOfTarget) {
    const TargetCase& row = GetParam();
    // Each row runs with both `unnamed` values, each time in a fresh directory, and both runs must
    // end alike.
    for (const bool unnamed : {true, false}) {
        const Directory dir;
        const auto [path, file] = row.make(dir);
        // 0 means there was no prior file to compare with, and the inode check is then skipped.
        const ino_t before = file.empty() || !fs::exists(file) ? 0 : stat_of(file).st_ino;
        const Outcome outcome = write(path, unnamed);
        ASSERT_EQ(outcome.step, row.step) << "errno " << outcome.error;
        EXPECT_EQ(dir.names(), row.names);
        // Rows that fail have nothing more to check beyond the step and the names.
        if (row.step != Step::DONE) {
            continue;
        }
        EXPECT_EQ(outcome.written, row.written);
        EXPECT_EQ(content_of(file), ENCODED);
        if (before != 0) {
            EXPECT_EQ(stat_of(file).st_ino == before, row.same_inode);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileCore, Targets, testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<TargetCase>& info) {
                             std::string name = info.param.name;
                             // Parameter names may hold only letters, digits and underscores, so
                             // "dangling-symlink" becomes "dangling_symlink".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(FileCore, ReplacementKeepsTheModeAndFollowsTheUmask) {
    const Directory dir;
    // A replaced file keeps 0640. A created file gets 0666 masked by umask 027, that is 0640. The
    // umask is restored before any assertion can return early.
    put(dir / "target", "old", 0640);
    ASSERT_TRUE(write(dir / "target").ok());
    EXPECT_EQ(stat_of(dir / "target").st_mode & 07777, 0640u);
    const mode_t old_mask = ::umask(027);
    const Outcome created = write(dir / "new");
    ::umask(old_mask);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(stat_of(dir / "new").st_mode & 07777, 0640u);
}

// --- failures -----------------------------------------------------------------------

TEST(FileCore, AFullDeviceFailsTheWrite) {
    // Writes to /dev/full always fail with ENOSPC, so the outcome must name the WRITE step.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const Outcome outcome = write("/dev/full");
    EXPECT_EQ(outcome.step, Step::WRITE);
    EXPECT_EQ(outcome.error, ENOSPC);
}

// A file size limit fails the write of the new file part-way, as a full disk
// would: the old file stays as it was, and nothing is left beside it.
TEST(FileCore, AFailedWriteKeepsTheOldFileAndLeavesNothing) {
    // A 1 MiB write against a 4096-byte RLIMIT_FSIZE. With SIGXFSZ ignored, going past the limit
    // gives EFBIG instead of ending the process. The limit and the handler are restored before the
    // expectations are checked.
    const std::vector<std::uint8_t> large(1 << 20, 0x01);
    for (const bool unnamed : {true, false}) {
        const Directory dir;
        put(dir / "target", "old content");
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_limit;
        limit.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const Outcome outcome = Brindle::FileIo::write_file((dir / "target").string(), large.data(), large.size(),
                                                            Brindle::FileIo::always_go_on, unnamed);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(outcome.step, Step::WRITE);
        EXPECT_EQ(outcome.error, EFBIG);
        EXPECT_EQ(content_of(dir / "target"), "old content");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"target"});
    }
}

TEST(FileCore, AnInterruptEndsTheWrite) {
    const Directory dir;
    put(dir / "target", "old content");
    // A go-on callback that at once returns false must end at INTERRUPTED and leave the target and
    // the directory untouched.
    const Outcome outcome =
        Brindle::FileIo::write_file((dir / "target").string(), DATA.data(), DATA.size(), [] { return false; });
    EXPECT_EQ(outcome.step, Step::INTERRUPTED);
    EXPECT_EQ(content_of(dir / "target"), "old content");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"target"});
}

TEST(FileCore, ReadFile) {
    const Directory dir;
    put(dir / "file", "content");
    std::vector<std::uint8_t> content;
    ASSERT_TRUE(Brindle::FileIo::read_file((dir / "file").string(), content, Brindle::FileIo::always_go_on).ok());
    EXPECT_EQ(std::string(content.begin(), content.end()), "content");
    EXPECT_EQ(Brindle::FileIo::read_file((dir / "missing").string(), content, Brindle::FileIo::always_go_on).step,
              Step::OPEN);
    // A directory, a missing file and a name with an embedded NUL (a three-character string, so
    // the NUL is kept) all fail at OPEN.
    EXPECT_EQ(Brindle::FileIo::read_file(dir.path().string(), content, Brindle::FileIo::always_go_on).step, Step::OPEN);
    EXPECT_EQ(Brindle::FileIo::read_file(std::string("a\0b", 3), content, Brindle::FileIo::always_go_on).step,
              Step::OPEN);
}

// --- a name that changes while it is written -------------------------------------

// A thread swaps a link to a setuid file and a plain file over the target. The
// target's name only ever holds a plain file's mode (or the link); the setuid
// file keeps its own; no write fails. On tmpfs where there is one, whose fsync
// costs nothing.
TEST(FileCore, ARacingRenamer) {
    // /dev/shm is used when it is writable; otherwise the system temp directory.
    const Directory dir(::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path());
    // The victim carries the setuid bit (04755), which must never show up on a plain file at the
    // target's name.
    put(dir / "victim", "victim", 04755);
    put(dir / "target", "start");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    const auto check = [&] {
        struct stat info {};
        // lstat does not follow a link, so only a regular file at the name itself counts. Any of
        // the bits 07000 on it counts as bad.
        if (::lstat((dir / "target").c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07000) != 0) {
            ++bad;
        }
    };
    // The racer keeps renaming, over the target, a symlink to the victim and then a fresh plain
    // file, checking before each rename. Rename replaces the target in one step.
    std::thread racer([&] {
        while (!stop) {
            fs::create_symlink(dir / "victim", dir / "link.tmp");
            check();
            fs::rename(dir / "link.tmp", dir / "target");
            put(dir / "regular.tmp", "racer");
            check();
            fs::rename(dir / "regular.tmp", dir / "target");
        }
    });
    int failures = 0;
    // Each of the 2000 writes must succeed, and the target is checked after each one.
    for (int call = 0; call < 2000; ++call) {
        failures += write(dir / "target").ok() ? 0 : 1;
        check();
    }
    stop = true;
    racer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(failures, 0);
    // Writes that went through the link must not have changed the victim's own mode.
    EXPECT_EQ(stat_of(dir / "victim").st_mode & 07777, 04755u);
}

}  // namespace
