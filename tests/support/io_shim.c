/* An LD_PRELOAD library for the child processes of the file tests. Each setting
 * is an environment variable; without it the call passes through unchanged.
 *
 *   BRINDLE_SHIM_READ_CAP=N      every read() asks for at most N bytes, as a
 *                                file system or a signal may make it return
 *   BRINDLE_SHIM_NO_TMPFILE=1    open with O_TMPFILE fails with EOPNOTSUPP, as
 *                                on a file system without unnamed files
 *   BRINDLE_SHIM_STALL_WRITE=N   a write() of N bytes or more writes half of
 *                                them, prints "stalled" on standard error and
 *                                waits for good: the moment to kill the process
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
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

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (real == NULL) {
        real = (ssize_t (*)(int, void*, size_t))next_definition("read");
    }
    const size_t cap = setting("BRINDLE_SHIM_READ_CAP");
    return real(fd, buffer, cap != 0 && count > cap ? cap : count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) {
        real = (ssize_t (*)(int, const void*, size_t))next_definition("write");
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
