// Writing and reading whole files for the tallow_bindings module: POSIX file
// descriptors, OSError and ValueError naming the path, and the replacement of a
// regular file through a new file renamed over it.

#pragma once

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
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

// ::open, made again after a signal whose handlers raise nothing.
inline int open_file(const std::string& path, int flags, mode_t mode = 0) {
    while (true) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
        check_signals();
    }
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

// A file beside the target that receives the new content and then replaces the
// target by a rename. Until then the target is untouched; if anything fails,
// the temporary file is removed.
class ReplacementFile {
public:
    // Opens a new file in the directory of `target`, or returns false with errno
    // telling why none could be made there.
    bool create(const std::string& target) {
        const std::filesystem::path path(target);
        const std::string directory = path.has_parent_path() ? path.parent_path().string() + "/" : "";
        std::random_device entropy;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(entropy()));
            path_ = directory + "." + path.filename().string() + suffix;
            const int fd = open_file(path_, O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                file_.reset(fd);
                return true;
            }
            if (errno != EEXIST) {
                path_.clear();
                return false;
            }
        }
        path_.clear();
        return false;
    }

    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile() {
        if (!path_.empty()) {
            file_.reset(-1);
            ::unlink(path_.c_str());
        }
    }

    int fd() const noexcept { return file_.get(); }

    // Gives the new file the permission bits (and, where allowed, the owner)
    // of the file it replaces.
    void take_over(const struct stat& replaced) const noexcept {
        ::fchmod(file_.get(), replaced.st_mode & 07777);
        if (::fchown(file_.get(), replaced.st_uid, replaced.st_gid) != 0) {
            // Only the owner's own files or root may choose the owner; the new
            // file then keeps ours.
        }
    }

    // Flushes the content to the device, then puts the file in place of `target`.
    void commit(const std::string& target) {
        while (::fsync(file_.get()) != 0) {
            if (errno == EINTR) {
                check_signals();
            } else if (errno == EINVAL || errno == EROFS) {
                break;  // a file system that cannot sync: nothing to wait for
            } else {
                raise_os_error(errno, target);
            }
        }
        if (!file_.close()) {
            raise_os_error(errno, target);
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            raise_os_error(errno, target);
        }
        path_.clear();
    }

private:
    FileDescriptor file_;
    std::string path_;  // while the file is ours to remove
};

// Writes in place: for pipes, devices and what cannot be replaced. Fails with
// ValueError when the file cannot be opened.
inline void write_in_place(const std::string& filepath, const std::uint8_t* data, std::size_t size) {
    FileDescriptor file(open_file(filepath, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (file.get() < 0) {
        raise_with_path(PyExc_ValueError, "Cannot open file for writing: ", filepath);
    }
    write_all(file.get(), data, size, filepath);
    if (!file.close()) {
        raise_os_error(errno, filepath);
    }
}

// Replaces the file's content with `size` bytes at `data`. A regular file (or a
// new one) is replaced whole: the content goes to a new file beside it, which
// is then renamed over it, so that neither a failure nor a reader at the same
// time ever sees it empty or half written. A symbolic link is followed to the
// file it names. Pipes and devices are written in place. Fails with ValueError
// when the file cannot be opened, and with OSError when the data does not
// reach it.
inline void write_file(const std::string& filepath, const std::uint8_t* data, std::size_t size) {
    if (has_embedded_nul(filepath)) {
        raise_with_path(PyExc_ValueError, "Cannot open file for writing: ", filepath);
    }
    std::string target = filepath;
    struct stat info {};
    bool exists = ::stat(filepath.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        raise_with_path(PyExc_ValueError, "Cannot open file for writing: ", filepath);
    }
    if (exists && !S_ISREG(info.st_mode)) {
        return write_in_place(filepath, data, size);
    }
    struct stat link {};
    if (::lstat(filepath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (!exists) {
            return write_in_place(filepath, data, size);  // a dangling link: the write creates its target
        }
        std::error_code error;
        target = std::filesystem::canonical(filepath, error).string();
        if (error) {
            return write_in_place(filepath, data, size);
        }
    }

    ReplacementFile replacement;
    if (!replacement.create(target)) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE || error == ENOMEM) {
            raise_os_error(error, filepath);
        }
        // No new file can be made beside the target (a directory that refuses
        // new names, a file system such as procfs): an existing file is written
        // in place, as the only way left; a new one cannot be made at all.
        return write_in_place(filepath, data, size);
    }
    if (exists) {
        replacement.take_over(info);
    }
    write_all(replacement.fd(), data, size, filepath);
    replacement.commit(target);
}

}  // namespace Brindle::FileIo
