#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Helpers that run the real programs on real descriptors.

inline constexpr int CLOSED = -1;

// For programs under strace: the leak checker of a sanitized build cannot run traced.
inline constexpr const char* NO_LEAK_CHECK = "ASAN_OPTIONS=detect_leaks=0";

// A pipe whose two ends close themselves; both are close-on-exec.
struct pipe_ends {
    pipe_ends();
    ~pipe_ends();
    pipe_ends(const pipe_ends&) = delete;
    pipe_ends& operator=(const pipe_ends&) = delete;
    void close_read();
    void close_write();
    int read = -1;
    int write = -1;
};

// Start argv[0] with the given descriptors as 0, 1 and 2 (CLOSED: not open) and
// nothing else open; SIGPIPE at its default, so the program must deal with it itself.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err);

// The wait status, or -1 after killing a child that outlived the timeout.
int wait_exit(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(120));

// Everything up to the end of fd.
std::string read_all(int fd);

// Write all of data, retrying short writes.
void write_all(int fd, const void* data, std::size_t size);

// The stream offset of the first byte of data, which starts at stream offset from,
// that breaks the block rule; from + size if none does.
std::uint64_t first_bad_byte(const unsigned char* data, std::size_t size, std::uint64_t from);

// What reading fd to its end found: the bytes read, and the stream offset of the
// first that breaks the block rule (from + length if none does).
struct stream_check {
    std::uint64_t length;
    std::uint64_t first_bad;
};
stream_check check_block_stream(int fd, std::uint64_t from = 0);

// The trace of a program run under strace -o, one system call a line.
std::vector<std::string> read_lines(const std::string& path);

// A fresh directory under the temporary directory.
std::string make_temp_dir();

// The full path of a program on PATH, or "" if there is none.
std::string find_program(const std::string& name);
