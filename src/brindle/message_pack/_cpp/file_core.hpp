// Writing and reading whole files through POSIX file descriptors, for the
// tallow_bindings module: the replacement of a regular file through a new file
// renamed over it where that is safe, and the plain write elsewhere. Nothing
// here knows Python: each operation returns an Outcome (which step failed, and
// errno), and signals are checked through a function the caller gives.

#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Brindle::FileIo {

// Owns a POSIX file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

    // Closes now and reports whether the close succeeded (errno tells why not).
    // Linux releases the descriptor even when close is interrupted, and an
    // interrupted close has lost nothing, so EINTR counts as success.
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_;
};

// The step of an operation that failed, or DONE.
enum class Step : std::uint8_t {
    DONE,
    OPEN,         // the file cannot be opened (for writing): the caller's "cannot open"
    READ,         // a read failed
    SHRANK,       // a regular file delivered fewer bytes than its size when opened
    CREATE,       // no new file could be made beside the target: the machine is out of room
    WRITE,        // a write failed
    TRUNCATE,     // the file written in place could not be truncated
    SYNC,         // the new file could not be flushed to its device
    LINK,         // the unnamed new file could not be given a name: out of room
    CLOSE,        // a close reported the loss of written data
    RENAME,       // the rename over the target failed unexpectedly
    INTERRUPTED,  // a signal's handler asked to stop (GoOn returned false)
};

// How a successful write reached the file.
enum class Written : std::uint8_t {
    REPLACED,  // a new file, renamed over the target (or a new target)
    IN_PLACE,  // the target itself, truncated and written
};

struct Outcome {
    Step step = Step::DONE;
    int error = 0;  // errno of the failed step
    Written written = Written::IN_PLACE;

    bool ok() const noexcept { return step == Step::DONE; }
    static Outcome failed(Step step, int error) noexcept { return {step, error, Written::IN_PLACE}; }
};

// Called after a system call fails with EINTR, and after each step of a read or
// write loop (a signal can also arrive while a read or write moves part of its
// data, which then returns short instead of failing, and the next step might
// wait on a pipe for good). Runs what the signals ask for; false ends the
// operation with Step::INTERRUPTED.
using GoOn = bool (*)();

inline bool always_go_on() { return true; }

// ::openat, made again after a signal when `go_on` says so; -1 with errno EINTR
// when it does not.
inline int open_at(int directory, const std::string& path, int flags, mode_t mode, GoOn go_on) {
    while (true) {
        const int fd = ::openat(directory, path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
        if (!go_on()) {
            errno = EINTR;
            return -1;
        }
    }
}

// A path with a NUL byte would silently name a shorter path at the system call.
inline bool has_embedded_nul(const std::string& filepath) { return filepath.find('\0') != std::string::npos; }

// Reads the whole file into `content`. A regular file must deliver the size it
// had when it was opened; pipes and devices are read to their end. A path that
// cannot be opened, or names a directory, fails at OPEN.
inline Outcome read_file(const std::string& filepath, std::vector<std::uint8_t>& content, GoOn go_on) {
    content.clear();
    if (has_embedded_nul(filepath)) {
        return Outcome::failed(Step::OPEN, ENOENT);
    }
    FileDescriptor file(open_at(AT_FDCWD, filepath, O_RDONLY, 0, go_on));
    if (file.get() < 0) {
        return Outcome::failed(errno == EINTR ? Step::INTERRUPTED : Step::OPEN, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return Outcome::failed(Step::OPEN, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return Outcome::failed(Step::OPEN, EISDIR);
    }
    const bool regular = S_ISREG(info.st_mode);
    content.resize(regular ? static_cast<std::size_t>(info.st_size) : 0);
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size()) {
            if (regular) {
                break;
            }
            content.resize(std::max<std::size_t>(65536, content.size() * 2));
        }
        const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno != EINTR) {
                return Outcome::failed(Step::READ, errno);
            }
            if (!go_on()) {
                return Outcome::failed(Step::INTERRUPTED, EINTR);
            }
            continue;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
        if (!go_on()) {
            return Outcome::failed(Step::INTERRUPTED, EINTR);
        }
    }
    if (regular && filled != content.size()) {
        return Outcome::failed(Step::SHRANK, 0);
    }
    content.resize(filled);
    return {};
}

// Writes all `size` bytes at `data`.
inline Outcome write_all(int fd, const std::uint8_t* data, std::size_t size, GoOn go_on) {
    constexpr std::size_t MAX_WRITE_CHUNK = std::size_t{1} << 30;
    while (size > 0) {
        const ssize_t written = ::write(fd, data, std::min(size, MAX_WRITE_CHUNK));
        if (written < 0) {
            if (errno != EINTR) {
                return Outcome::failed(Step::WRITE, errno);
            }
            if (!go_on()) {
                return Outcome::failed(Step::INTERRUPTED, EINTR);
            }
            continue;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        if (!go_on()) {
            return Outcome::failed(Step::INTERRUPTED, EINTR);
        }
    }
    return {};
}

namespace detail {

// Splits a path at its last slash: "a/b" gives "a" and "b", "b" gives "." and
// "b", "/b" gives "/" and "b", and "a/" gives "a" and an empty name.
inline std::pair<std::string, std::string> split_last_component(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

inline int open_directory(int base, const std::string& path) {
    return ::openat(base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The text of the symbolic link `name` in `directory`, or false (errno tells
// why: EINVAL when the name is no link, ENOENT when it is gone).
inline bool read_link(int directory, const std::string& name, std::string& text) {
    text.resize(256);
    while (true) {
        const ssize_t length = ::readlinkat(directory, name.c_str(), text.data(), text.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return true;
        }
        text.resize(text.size() * 2);
    }
}

inline bool is_procfs(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Failures that say the machine is out of something, not that the directory
// refuses new files.
inline bool is_exhaustion(int error) {
    return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Calls `get(buffer, size)`, a flistxattr or fgetxattr, with a buffer of the size
// that `get(nullptr, 0)` reports, again while the value grows in between.
template <typename Get>
bool read_sized(Get get, std::vector<char>& value) {
    while (true) {
        const ssize_t size = get(nullptr, 0);
        value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        if (size <= 0) {
            return size == 0;
        }
        const ssize_t got = get(value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// The names of the extended attributes of `fd` (xattrs, POSIX ACLs among them);
// none where the file system has no such thing.
inline std::vector<std::string> attribute_names(int fd) {
    std::vector<char> list;
    std::vector<std::string> names;
    if (read_sized([fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); }, list)) {
        for (std::size_t at = 0; at < list.size(); at += names.back().size() + 1) {
            names.emplace_back(list.data() + at);
        }
    }
    return names;
}

// Gives `to` the extended attributes of `from`, as far as the process may read
// and set them: it drops those `from` lacks (such as an ACL inherited from the
// directory's default) and copies the others.
inline void copy_attributes(int from, int to) {
    const std::vector<std::string> wanted = attribute_names(from);
    for (const std::string& name : attribute_names(to)) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
            ::fremovexattr(to, name.c_str());
        }
    }
    std::vector<char> value;
    for (const std::string& name : wanted) {
        const auto get = [&](char* buffer, std::size_t size) { return ::fgetxattr(from, name.c_str(), buffer, size); };
        if (read_sized(get, value)) {
            ::fsetxattr(to, name.c_str(), value.data(), value.size(), 0);
        }
    }
}

// The file a path leads to, decided on once: the directory that holds it and
// its name there, found by following symbolic links one at a time, and the file
// itself, open for writing, when one is there. Everything later works on these
// descriptors, so that neither a name that changes meanwhile nor the length of
// the path or the name changes what is done.
struct Target {
    FileDescriptor directory;
    std::string name;
    FileDescriptor file;  // open for writing; none for a name with no file yet
    struct stat info {};  // the file's, from its descriptor
    // A link of procfs was met: /dev/stdout, /dev/fd/N, /proc/self/fd/N and
    // their kin name an open file, not a place in a directory, and the file
    // they lead to may have no name at all. It is opened through the link,
    // and truncated, as a plain open would.
    bool through_procfs = false;
};

// Opens what `filepath` leads to for writing, as a plain open would, but never
// through a symbolic link: the last component is opened with O_NOFOLLOW, and a
// link met there is read and followed by hand. A name that turns from a link
// into a file (or back) between the open and the read is opened again. Fails at
// OPEN where the plain open would fail (a missing directory, a path that ends
// in a slash, too many links, no permission, a directory).
inline Outcome open_target(const std::string& filepath, Target& target, GoOn go_on) {
    constexpr int MAX_LINKS = 40;    // as the kernel's own resolution
    constexpr int MAX_RACES = 1000;  // names that changed while they were followed
    auto [parent, name] = split_last_component(filepath);
    target.directory.reset(open_directory(AT_FDCWD, parent));
    int links = 0;
    int races = 0;
    while (true) {
        if (target.directory.get() < 0) {
            return Outcome::failed(Step::OPEN, errno);
        }
        if (name.empty()) {
            return Outcome::failed(Step::OPEN, EISDIR);
        }
        target.name = name;
        const int fd = open_at(target.directory.get(), name, O_WRONLY | O_NOFOLLOW | O_NOCTTY, 0, go_on);
        if (fd >= 0) {
            target.file.reset(fd);
            if (::fstat(fd, &target.info) != 0) {
                return Outcome::failed(Step::OPEN, errno);
            }
            return {};
        }
        if (errno == ENOENT) {
            return {};  // no file yet: one is made
        }
        if (errno == EINTR) {
            return Outcome::failed(Step::INTERRUPTED, EINTR);
        }
        if (errno != ELOOP) {
            return Outcome::failed(Step::OPEN, errno);
        }
        if (is_procfs(target.directory.get())) {
            target.through_procfs = true;
            target.file.reset(
                open_at(target.directory.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0666, go_on));
            if (target.file.get() < 0) {
                return Outcome::failed(errno == EINTR ? Step::INTERRUPTED : Step::OPEN, errno);
            }
            return {};
        }
        std::string text;
        if (!read_link(target.directory.get(), name, text)) {
            if ((errno == EINVAL || errno == ENOENT) && ++races < MAX_RACES) {
                continue;  // no longer a link: open the name again
            }
            return Outcome::failed(Step::OPEN, errno);
        }
        if (++links > MAX_LINKS) {
            return Outcome::failed(Step::OPEN, ELOOP);
        }
        if (text.empty()) {
            return Outcome::failed(Step::OPEN, ENOENT);
        }
        std::string link_parent;
        std::tie(link_parent, name) = split_last_component(text);
        target.directory.reset(open_directory(text[0] == '/' ? AT_FDCWD : target.directory.get(), link_parent));
    }
}

// Whether `name` in `directory` is still the file of `info`.
inline bool still_named(int directory, const std::string& name, const struct stat& info) {
    struct stat now {};
    return ::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == info.st_dev &&
           now.st_ino == info.st_ino;
}

// A new file in the target's directory that receives the content and then
// takes the target's place by a rename. Where the file system allows, it has
// no name until just before the rename (O_TMPFILE), so that a process killed
// while writing leaves nothing behind; elsewhere it has a short random name
// from the start, made with O_EXCL. Until the rename the target is untouched;
// a failure removes the new file.
class ReplacementFile {
public:
    ReplacementFile(int directory, GoOn go_on, bool unnamed = true) noexcept
        : directory_(directory), go_on_(go_on), unnamed_(unnamed) {}
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile() {
        if (!name_.empty()) {
            ::unlinkat(directory_, name_.c_str(), 0);
        }
    }

    int fd() const noexcept { return file_.get(); }

    // Makes the new file with `mode` (less the umask), or returns false with
    // errno telling why the directory has no room for one.
    bool create(mode_t mode) {
        if (unnamed_) {
            const int unnamed = open_at(directory_, ".", O_TMPFILE | O_WRONLY, mode, go_on_);
            if (unnamed >= 0) {
                file_.reset(unnamed);
                return true;
            }
            if (is_exhaustion(errno) || errno == EINTR) {
                return false;
            }
        }
        // No O_TMPFILE here (EOPNOTSUPP, EISDIR on old kernels), or no right to
        // create files at all, which the named file then tells.
        return with_new_name([&](const std::string& name) {
            const int named = open_at(directory_, name, O_WRONLY | O_CREAT | O_EXCL, mode, go_on_);
            file_.reset(named);
            return named >= 0;
        });
    }

    // Before the content is written: the owner and group of the replaced file,
    // then its permission bits, which a chown would clear of setuid and setgid.
    // False where the process may not set them.
    bool take_owner(const struct stat& replaced) const {
        struct stat own {};
        if (::fstat(file_.get(), &own) != 0) {
            return false;
        }
        const bool chown = own.st_uid != replaced.st_uid || own.st_gid != replaced.st_gid;
        if (chown && ::fchown(file_.get(), replaced.st_uid, replaced.st_gid) != 0) {
            return false;
        }
        if (::fchmod(file_.get(), replaced.st_mode & 0777) == 0) {
            return true;
        }
        // Given away with CAP_CHOWN but without CAP_FOWNER: take it back, or a
        // sticky directory would keep us from removing it.
        if (chown && ::fchown(file_.get(), own.st_uid, own.st_gid) != 0) {
            // nothing more to try; the removal may then fail
        }
        return false;
    }

    // After the content is written (a write by an unprivileged process clears
    // setuid, setgid and file capabilities): the extended attributes of the
    // replaced file, as far as they can be copied, and its whole mode. False
    // unless owner, group and mode are now exactly those of the replaced file.
    bool take_attributes(int replaced_file, const struct stat& replaced) const {
        copy_attributes(replaced_file, file_.get());
        struct stat own {};
        return ::fchmod(file_.get(), replaced.st_mode & 07777) == 0 && ::fstat(file_.get(), &own) == 0 &&
               own.st_uid == replaced.st_uid && own.st_gid == replaced.st_gid &&
               (own.st_mode & 07777) == (replaced.st_mode & 07777);
    }

    // Flushes the content to the device and gives the file its name beside the
    // target (for one made unnamed). Fails at SYNC, LINK or CLOSE; `possible`
    // turns false, the new file removed, where the file system refuses the name
    // although there is room for it.
    Outcome settle(bool& possible) {
        while (::fsync(file_.get()) != 0) {
            if (errno == EINTR) {
                if (!go_on_()) {
                    return Outcome::failed(Step::INTERRUPTED, EINTR);
                }
            } else if (errno == EINVAL || errno == EROFS) {
                break;  // a file system that cannot sync: nothing to wait for
            } else {
                return Outcome::failed(Step::SYNC, errno);
            }
        }
        if (name_.empty() && !with_new_name([&](const std::string& name) { return link_to(name); })) {
            if (is_exhaustion(errno)) {
                return Outcome::failed(Step::LINK, errno);
            }
            possible = false;
            return {};
        }
        if (!file_.close()) {
            return Outcome::failed(Step::CLOSE, errno);
        }
        return {};
    }

    // Renames the settled file over `target`. `possible` turns false, the new
    // file removed, where the rename is refused although the target could be
    // opened for writing: a mount point (EBUSY), a sticky directory (EPERM),
    // another file system (EXDEV).
    Outcome rename_over(const std::string& target, bool& possible) {
        if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) {
            if (errno == EBUSY || errno == EPERM || errno == EXDEV || errno == EACCES) {
                possible = false;
                return {};
            }
            return Outcome::failed(Step::RENAME, errno);
        }
        name_.clear();
        return {};
    }

private:
    // Calls `make` with fresh names of the form .brindle-<16 hex digits>.tmp
    // until one is free; the name that `make` accepts becomes the file's.
    template <typename Make>
    bool with_new_name(Make make) {
        std::random_device entropy;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, ".brindle-%08x%08x.tmp", static_cast<unsigned>(entropy()),
                          static_cast<unsigned>(entropy()));
            if (make(std::string(name))) {
                name_ = name;
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

    // Gives the unnamed file `name`: through its /proc/self/fd entry, or, where
    // procfs is not mounted, directly (which needs CAP_DAC_READ_SEARCH).
    bool link_to(const std::string& name) const {
        char entry[48];
        std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", file_.get());
        if (::linkat(AT_FDCWD, entry, directory_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        return errno == ENOENT && ::linkat(file_.get(), "", directory_, name.c_str(), AT_EMPTY_PATH) == 0;
    }

    int directory_;
    GoOn go_on_;
    bool unnamed_;
    FileDescriptor file_;
    std::string name_;  // while the new file has a name that is ours to remove
};

// Writes the data through `file`, already open for writing, as the open-
// truncate-write of the file's path would.
inline Outcome write_through(FileDescriptor& file, const std::uint8_t* data, std::size_t size, GoOn go_on) {
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(file.get(), 0) != 0) {
        return Outcome::failed(Step::TRUNCATE, errno);
    }
    if (const Outcome written = write_all(file.get(), data, size, go_on); !written.ok()) {
        return written;
    }
    if (!file.close()) {
        return Outcome::failed(Step::CLOSE, errno);
    }
    return {};
}

// Puts the data in place of the target (or of none, for a new file), through a
// new file renamed over it. Sets `possible` false, leaving nothing behind, where
// the replacement would change what the target has and a plain write keeps:
// its owner, group or mode, which the process may not be able to set, or its
// place in a mount or a sticky directory; and where the target's name no longer
// names the file that was opened. Fails, the target untouched, when the data
// cannot be written.
inline Outcome replace(const Target& target, const std::uint8_t* data, std::size_t size, GoOn go_on, bool& possible,
                       bool unnamed) {
    const bool existing = target.file.get() >= 0;
    ReplacementFile replacement(target.directory.get(), go_on, unnamed);
    if (!replacement.create(existing ? 0600 : 0666)) {
        if (errno == EINTR) {
            return Outcome::failed(Step::INTERRUPTED, EINTR);
        }
        if (existing && is_exhaustion(errno)) {
            return Outcome::failed(Step::CREATE, errno);
        }
        possible = false;
        return {};
    }
    if (existing && !replacement.take_owner(target.info)) {
        possible = false;
        return {};
    }
    if (const Outcome written = write_all(replacement.fd(), data, size, go_on); !written.ok()) {
        return written;
    }
    if (existing && !replacement.take_attributes(target.file.get(), target.info)) {
        possible = false;
        return {};
    }
    if (const Outcome settled = replacement.settle(possible); !settled.ok() || !possible) {
        return settled;
    }
    // The last moment the name can be checked: a name that now leads elsewhere
    // keeps what it leads to, and the data goes to the file opened.
    if (existing && !still_named(target.directory.get(), target.name, target.info)) {
        possible = false;
        return {};
    }
    return replacement.rename_over(target.name, possible);
}

}  // namespace detail

// Replaces the content of the file `filepath` leads to with `size` bytes at
// `data`. A regular file with one name (or a new one) is replaced whole where
// that keeps everything a plain write keeps: the content goes to a new file
// beside it, which is then renamed over it, so that neither a failure nor a
// reader at the same time ever sees it empty or half written. A symbolic link
// is followed to the file it names. Elsewhere the file is written in place, as
// the open-truncate-write of its path would: pipes and devices, what procfs
// links lead to, a file with other hard links, one the process could not give
// its owner and mode, or one whose name changed while it was written. Which
// file it is, and what the new file takes from it, is decided on the one
// descriptor opened at the start. `unnamed` false makes the new file named from
// the start, as where the file system refuses O_TMPFILE.
inline Outcome write_file(const std::string& filepath, const std::uint8_t* data, std::size_t size, GoOn go_on,
                          bool unnamed = true) {
    if (has_embedded_nul(filepath)) {
        return Outcome::failed(Step::OPEN, ENOENT);
    }
    detail::Target target;
    if (const Outcome opened = detail::open_target(filepath, target, go_on); !opened.ok()) {
        return opened;
    }
    const bool existing = target.file.get() >= 0;
    if (!target.through_procfs && (!existing || (S_ISREG(target.info.st_mode) && target.info.st_nlink == 1))) {
        bool possible = true;
        Outcome replaced = detail::replace(target, data, size, go_on, possible, unnamed);
        if (!replaced.ok() || possible) {
            replaced.written = Written::REPLACED;
            return replaced;
        }
    }
    if (!existing) {
        // No new file could be made: the plain open makes it.
        target.file.reset(
            open_at(target.directory.get(), target.name, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0666, go_on));
        if (target.file.get() < 0) {
            return Outcome::failed(errno == EINTR ? Step::INTERRUPTED : Step::OPEN, errno);
        }
    }
    return detail::write_through(target.file, data, size, go_on);
}

}  // namespace Brindle::FileIo
