#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Small files of /proc read without allocating: what launch reports of the
// program it ran and what a progress line shows of a reader still running.
// Inline, so that launch's image stays small.

// Up to size - 1 bytes of path, NUL-terminated; the count read, or -1.
inline ssize_t read_small(const char* path, char* buf, std::size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = 0;
    do
        n = read(fd, buf, size - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

// The bytes a process has passed through read(2) and write(2) and their kin
// (rchar and wchar of /proc/PID/io), -1 each where it cannot be told. A zombie
// keeps its counts, and those of the children it reaped, until it is waited for.
struct io_counts {
    long long rchar = -1;
    long long wchar = -1;
};

inline io_counts proc_io(pid_t pid)
{
    // The number after "name: " up to its line's end, or -1.
    const auto field = [](const char* text, const char* name) {
        const char* at = std::strstr(text, name);
        if (!at)
            return -1LL;
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(at + std::strlen(name), &end, 10);
        return errno != 0 || *end != '\n' ? -1LL : n;
    };
    char path[32];
    char text[512];
    std::snprintf(path, sizeof path, "/proc/%ld/io", static_cast<long>(pid));
    if (read_small(path, text, sizeof text) <= 0)
        return {};
    return {field(text, "rchar: "), field(text, "wchar: ")};
}
