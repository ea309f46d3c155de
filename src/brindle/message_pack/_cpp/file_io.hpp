// Writing and reading whole files for the tallow_bindings module: POSIX file
// descriptors, OSError and ValueError naming the path, and the replacement of a
// regular file through a new file renamed over it where that is safe.

#pragma once

#include <pybind11/pybind11.h>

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

namespace py = pybind11;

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

// The path as Python shows file names: its UTF-8 text, with undecodable bytes
// kept as surrogate escapes.
inline py::str path_to_str(const std::string& filepath) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(filepath.data(),
                                                      static_cast<Py_ssize_t>(filepath.size()));
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

[[noreturn]] inline void raise_with_path(PyObject* type, const char* prefix, const std::string& filepath) {
    py::str message = py::str(prefix) + path_to_str(filepath);
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// OSError (or its errno subclass) for `error`, naming the file.
[[noreturn]] inline void raise_os_error(int error, const std::string& filepath) {
    py::str name = path_to_str(filepath);
    errno = error != 0 ? error : EIO;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// Runs the signal handlers that are due; what they raise (KeyboardInterrupt for
// Ctrl-C) ends the call. A system call that fails with EINTR is made again only
// after this. A signal can also arrive while a read or write moves part of its
// data, which then returns short instead of failing, so the read and write
// loops check after every step: the next step might wait on a pipe for good.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// ::openat, made again after a signal whose handlers raise nothing.
inline int open_at(int directory, const std::string& path, int flags, mode_t mode = 0) {
    while (true) {
        const int fd = ::openat(directory, path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
        check_signals();
    }
}

inline int open_file(const std::string& path, int flags, mode_t mode = 0) {
    return open_at(AT_FDCWD, path, flags, mode);
}

// A path with a NUL byte would silently name a shorter path at the system call.
inline bool has_embedded_nul(const std::string& filepath) {
    return filepath.find('\0') != std::string::npos;
}

// Reads the whole file. A regular file must deliver the size it had when it was
// opened; pipes and devices are read to their end.
inline std::vector<std::uint8_t> read_file(const std::string& filepath) {
    if (has_embedded_nul(filepath)) {
        raise_with_path(PyExc_ValueError, "Cannot open file: ", filepath);
    }
    FileDescriptor file(open_file(filepath, O_RDONLY));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        raise_with_path(PyExc_ValueError, "Cannot open file: ", filepath);
    }

    const bool regular = S_ISREG(info.st_mode);
    std::vector<std::uint8_t> content(regular ? static_cast<std::size_t>(info.st_size) : 0);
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
            if (errno == EINTR) {
                check_signals();
                continue;
            }
            raise_os_error(errno, filepath);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
        check_signals();
    }
    if (regular && filled != content.size()) {
        raise_with_path(PyExc_RuntimeError, "File shrank while it was being read: ", filepath);
    }
    content.resize(filled);
    return content;
}

// Writes all `size` bytes at `data`; OSError naming `filepath` when they do not
// all arrive.
inline void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::string& filepath) {
    constexpr std::size_t MAX_WRITE_CHUNK = std::size_t{1} << 30;
    while (size > 0) {
        const ssize_t written = ::write(fd, data, std::min(size, MAX_WRITE_CHUNK));
        if (written < 0) {
            if (errno == EINTR) {
                check_signals();
                continue;
            }
            raise_os_error(errno, filepath);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        check_signals();
    }
}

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

// The text of the symbolic link `name` in `directory`, or false.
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

// Where a path leads: the directory that holds the file it names, and the
// file's name in it, found by following the symbolic links of the last
// component. Everything later works relative to the directory, so neither the
// length of the path nor that of the name limits what can be done there.
struct Target {
    FileDescriptor directory;
    std::string name;
    bool exists = false;
    // A link of procfs was met: /dev/stdout, /dev/fd/N, /proc/self/fd/N and
    // their kin name an open file, not a place in a directory, and the file
    // they lead to may have no name at all.
    bool through_procfs = false;
};

// Follows `filepath` as the open of its file would; false where that open
// would fail before reaching the file (a missing or unreadable directory, a
// path that ends in a slash, too many links).
inline bool resolve(const std::string& filepath, Target& target) {
    constexpr int MAX_LINKS = 40;  // as the kernel's own resolution
    auto [parent, name] = split_last_component(filepath);
    target.directory.reset(open_directory(AT_FDCWD, parent));
    for (int links = 0; target.directory.get() >= 0 && !name.empty(); ++links) {
        struct stat info {};
        if (::fstatat(target.directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            target.name = name;
            return errno == ENOENT;
        }
        if (!S_ISLNK(info.st_mode) || is_procfs(target.directory.get())) {
            target.name = name;
            target.exists = true;
            target.through_procfs = S_ISLNK(info.st_mode);
            return true;
        }
        std::string text;
        if (links == MAX_LINKS || !read_link(target.directory.get(), name, text) || text.empty()) {
            return false;
        }
        std::string link_parent;
        std::tie(link_parent, name) = split_last_component(text);
        target.directory.reset(open_directory(text[0] == '/' ? AT_FDCWD : target.directory.get(), link_parent));
    }
    return false;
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

// A new file in the target's directory that receives the content and then
// takes the target's place by a rename. Where the file system allows, it has
// no name until just before the rename (O_TMPFILE), so that a process killed
// while writing leaves nothing behind; elsewhere it has a short random name
// from the start. Until the rename the target is untouched; a failure removes
// the new file.
class ReplacementFile {
public:
    explicit ReplacementFile(int directory) noexcept : directory_(directory) {}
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
        const int unnamed = open_at(directory_, ".", O_TMPFILE | O_WRONLY, mode);
        if (unnamed >= 0) {
            file_.reset(unnamed);
            return true;
        }
        if (is_exhaustion(errno)) {
            return false;
        }
        // No O_TMPFILE here (EOPNOTSUPP, EISDIR on old kernels), or no right to
        // create files at all, which the named file then tells.
        return with_new_name([&](const std::string& name) {
            const int named = open_at(directory_, name, O_WRONLY | O_CREAT | O_EXCL, mode);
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

    // Flushes the content to the device and renames the file over `target`.
    // Returns false, the new file removed, where the rename is refused although
    // the target could be opened for writing: a mount point (EBUSY), a sticky
    // directory (EPERM), another file system (EXDEV).
    bool commit(const std::string& target, const std::string& filepath) {
        while (::fsync(file_.get()) != 0) {
            if (errno == EINTR) {
                check_signals();
            } else if (errno == EINVAL || errno == EROFS) {
                break;  // a file system that cannot sync: nothing to wait for
            } else {
                raise_os_error(errno, filepath);
            }
        }
        if (name_.empty() && !with_new_name([&](const std::string& name) { return link_to(name); })) {
            if (is_exhaustion(errno)) {
                raise_os_error(errno, filepath);
            }
            return false;
        }
        if (!file_.close()) {
            raise_os_error(errno, filepath);
        }
        if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) {
            if (errno == EBUSY || errno == EPERM || errno == EXDEV || errno == EACCES) {
                return false;
            }
            raise_os_error(errno, filepath);
        }
        name_.clear();
        return true;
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
    FileDescriptor file_;
    std::string name_;  // while the new file has a name that is ours to remove
};

// Writes the data through `file`, already open for writing, as the open-truncate-
// write of the file's path would; OSError when the data does not reach it.
inline void write_through(FileDescriptor& file, const std::uint8_t* data, std::size_t size,
                          const std::string& filepath) {
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(file.get(), 0) != 0) {
        raise_os_error(errno, filepath);
    }
    write_all(file.get(), data, size, filepath);
    if (!file.close()) {
        raise_os_error(errno, filepath);
    }
}

[[noreturn]] inline void raise_cannot_open(const std::string& filepath) {
    raise_with_path(PyExc_ValueError, "Cannot open file for writing: ", filepath);
}

// The open-truncate-write of `path` in `directory`; ValueError naming `filepath`
// when the open fails.
inline void write_in_place(int directory, const std::string& path, const std::uint8_t* data, std::size_t size,
                           const std::string& filepath) {
    FileDescriptor file(open_at(directory, path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (file.get() < 0) {
        raise_cannot_open(filepath);
    }
    write_through(file, data, size, filepath);
}

// An existing target, open for writing.
struct OpenFile {
    FileDescriptor file;
    struct stat info {};
};

// Puts the data in place of the regular file `target` names (or of none, for
// a new file), through a new file renamed over it. `replaced` is the target
// open for writing, or null. Returns false, leaving nothing behind, where the
// replacement would change what the target has and a plain write keeps: its
// owner, group or mode, which the process may not be able to set, or its place
// in a mount or a sticky directory. OSError, the target untouched, when the data
// cannot be written.
inline bool replace(const Target& target, const OpenFile* replaced, const std::uint8_t* data, std::size_t size,
                    const std::string& filepath) {
    ReplacementFile replacement(target.directory.get());
    if (!replacement.create(replaced != nullptr ? 0600 : 0666)) {
        if (replaced != nullptr && is_exhaustion(errno)) {
            raise_os_error(errno, filepath);
        }
        return false;
    }
    if (replaced != nullptr && !replacement.take_owner(replaced->info)) {
        return false;
    }
    write_all(replacement.fd(), data, size, filepath);
    if (replaced != nullptr && !replacement.take_attributes(replaced->file.get(), replaced->info)) {
        return false;
    }
    return replacement.commit(target.name, filepath);
}

// Replaces the file's content with `size` bytes at `data`. A regular file (or a
// new one) is replaced whole where that keeps everything a plain write keeps:
// the content goes to a new file beside it, which is then renamed over it, so
// that neither a failure nor a reader at the same time ever sees it empty or
// half written. A symbolic link is followed to the file it names. Elsewhere
// the file is written in place, as the open-truncate-write of its path would:
// pipes and devices, what procfs links lead to, a file with other hard links,
// or one the process could not give its owner and mode. Fails with ValueError
// when the file cannot be opened for writing, and with OSError when the data
// does not reach it.
inline void write_file(const std::string& filepath, const std::uint8_t* data, std::size_t size) {
    Target target;
    if (has_embedded_nul(filepath) || !resolve(filepath, target)) {
        raise_cannot_open(filepath);
    }
    if (target.through_procfs) {
        return write_in_place(AT_FDCWD, filepath, data, size, filepath);
    }
    if (!target.exists) {
        if (!replace(target, nullptr, data, size, filepath)) {
            write_in_place(target.directory.get(), target.name, data, size, filepath);
        }
        return;
    }
    // The open a plain write would make, without truncating: what it refuses
    // (no permission, a directory) is refused here before anything changes.
    OpenFile existing;
    existing.file.reset(open_at(target.directory.get(), target.name, O_WRONLY));
    if (existing.file.get() < 0 || ::fstat(existing.file.get(), &existing.info) != 0) {
        raise_cannot_open(filepath);
    }
    if (S_ISREG(existing.info.st_mode) && existing.info.st_nlink == 1 &&
        replace(target, &existing, data, size, filepath)) {
        return;
    }
    write_through(existing.file, data, size, filepath);
}

}  // namespace Brindle::FileIo
