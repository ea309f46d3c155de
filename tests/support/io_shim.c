/* An LD_PRELOAD library for the child processes of the file tests. Each setting
 * is an environment variable; without it the call passes through unchanged.
 *
 *   BRINDLE_SHIM_READ_CAP=N      every read() asks for at most N bytes, as a
 *                                file system or a signal may make it return
 *   BRINDLE_SHIM_READ_END=N      a read() of a regular file gets nothing at or
 *                                past offset N, as if the file had been cut
 *                                there since its size was taken
 *   BRINDLE_SHIM_WRITE_CAP=N     every write() to a regular file writes at most
 *                                N bytes, as a signal may make it return short
 *   BRINDLE_SHIM_NO_TMPFILE=1    open with O_TMPFILE fails with EOPNOTSUPP, as
 *                                on a file system without unnamed files
 *   BRINDLE_SHIM_STALL_WRITE=N   a write() of N bytes or more writes half of
 *                                them, prints "stalled" on standard error and
 *                                waits for good: the moment to kill the process
 *   BRINDLE_SHIM_LOG=PATH        appends a line to PATH for each call below, in
 *                                the order they are made:
 *                                  open FLAGS NAME     openat, FLAGS in hex
 *                                  write INODE         write to a regular file
 *                                  fsync INODE         fsync, fdatasync too
 *                                  fdatasync INODE
 *                                  rename INODE NAME   rename, renameat and
 *                                                      renameat2: the inode
 *                                                      renamed, the new name
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static size_t setting(const char* name) {
    const char* value = getenv(name);
    return value != NULL ? (size_t)strtoull(value, NULL, 10) : 0;
}

static void* next_definition(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == NULL) {
        abort();
    }
    return found;
}

/* Appends a line to the log of BRINDLE_SHIM_LOG, through the system calls
 * themselves, which this library does not intercept. */
static void log_line(const char* format, ...) {
    const char* path = getenv("BRINDLE_SHIM_LOG");
    if (path == NULL) {
        return;
    }
    const int saved = errno;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || length < 0 || (size_t)length >= sizeof line ||
        syscall(SYS_write, fd, line, (size_t)length) != length) {
        abort();
    }
    syscall(SYS_close, fd);
    errno = saved;
}

/* The inode of `fd` if it is a regular file, else 0. */
static unsigned long long regular_inode(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? (unsigned long long)info.st_ino : 0;
}

static void log_sync(const char* call, int fd) { log_line("%s %llu\n", call, (unsigned long long)regular_inode(fd)); }

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))next_definition("fsync");
    }
    log_sync("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))next_definition("fdatasync");
    }
    log_sync("fdatasync", fd);
    return real(fd);
}

static void log_rename(int directory, const char* from, const char* to) {
    struct stat info;
    const unsigned long long inode =
        fstatat(directory, from, &info, AT_SYMLINK_NOFOLLOW) == 0 ? (unsigned long long)info.st_ino : 0;
    const char* slash = strrchr(to, '/');
    log_line("rename %llu %s\n", inode, slash != NULL ? slash + 1 : to);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (real == NULL) {
        real = (int (*)(const char*, const char*))next_definition("rename");
    }
    log_rename(AT_FDCWD, from, to);
    return real(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, const char*))next_definition("renameat");
    }
    log_rename(from_directory, from, to);
    return real(from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, const char*, unsigned))next_definition("renameat2");
    }
    log_rename(from_directory, from, to);
    return real(from_directory, from, to_directory, to, flags);
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, void*, size_t))next_definition("read");
    }
    const size_t cap = setting("BRINDLE_SHIM_READ_CAP");
    if (cap != 0 && count > cap) {
        count = cap;
    }
    const size_t end = setting("BRINDLE_SHIM_READ_END");
    if (end != 0 && regular_inode(fd) != 0) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            count = (size_t)at >= end ? 0 : count < end - (size_t)at ? count : end - (size_t)at;
        }
    }
    return real(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, const void*, size_t))next_definition("write");
    }
    if (getenv("BRINDLE_SHIM_LOG") != NULL) {
        const unsigned long long inode = regular_inode(fd);
        if (inode != 0) {
            log_line("write %llu\n", inode);
        }
    }
    const size_t write_cap = setting("BRINDLE_SHIM_WRITE_CAP");
    if (write_cap != 0 && count > write_cap && regular_inode(fd) != 0) {
        count = write_cap;
    }
    const size_t stall = setting("BRINDLE_SHIM_STALL_WRITE");
    if (stall != 0 && count >= stall) {
        static const char NOTE[] = "stalled\n";
        if (real(fd, buffer, count / 2) < 0 || real(2, NOTE, sizeof NOTE - 1) < 0) {
            abort();
        }
        for (;;) {
            pause();
        }
    }
    return real(fd, buffer, count);
}

static int open_at(const char* name, int directory, const char* path, int flags, mode_t mode) {
    log_line("open %x %s\n", (unsigned)flags, path);
    if ((flags & O_TMPFILE) == O_TMPFILE && setting("BRINDLE_SHIM_NO_TMPFILE") != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))next_definition(name);
    return real(directory, path, flags, mode);
}

static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_at("openat", directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_at("openat64", directory, path, flags, mode);
}
