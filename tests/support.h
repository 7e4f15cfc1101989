#pragma once

#include "block_stream.h"
#include "measure/block_check.h"
#include "measure/process.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

// The stream's size in gigabytes (10^9 bytes), as the throughput figures count them.
inline constexpr double STREAM_GB = static_cast<double>(STREAM_SIZE) / 1e9;

// "" if every tool named is on PATH, else a sentence that says which are not: the
// reason a test skips with (GTEST_SKIP), so that a missing tool is never a pass.
std::string missing_tools(const std::vector<std::string>& tools);

// The whole of a file, or "" if it cannot be read.
std::string slurp(const std::string& path);

// The widest line of text, in columns: a character each, a terminal's \r none.
std::size_t widest_line(const std::string& text);

// For programs under strace: the leak checker of a sanitized build cannot run traced.
inline constexpr const char* NO_LEAK_CHECK = "ASAN_OPTIONS=detect_leaks=0";

// argv under strace, with every call of the system calls named (a list, as strace's
// -e takes it) failing with error, or only those on path if one is given; empty if
// strace is not on PATH. For faults a real descriptor cannot be made to show.
std::vector<std::string> failing_calls(const std::string& calls, const std::string& error,
    const std::vector<std::string>& argv, const std::string& path = "");

// The wait status, or -1 after killing a child that outlived the timeout.
int wait_exit(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(120));

// Write all of data as the programs do (write_all.h); throws std::system_error if a
// write fails, so that a feeder thread cannot carry on with a hole in what it feeds.
void write_or_throw(int fd, const void* data, std::size_t size);

// The trace of a program run under strace -o, one system call a line.
std::vector<std::string> read_lines(const std::string& path);

// A fresh directory under the temporary directory.
std::string make_temp_dir();

// What fd carries until its end, or nullopt if the end has not come by timeout:
// the end comes only once every process that holds the write end has gone.
std::optional<std::string> read_until_end(int fd, std::chrono::milliseconds timeout);

// The first count lines from fd, or nullopt if they have not come by timeout.
std::optional<std::vector<std::string>> read_lines(int fd, std::size_t count, std::chrono::milliseconds timeout);

// Whether a process of that id exists (a zombie too).
bool alive(pid_t pid);

// This machine's processes, each as its /proc/PID directory.
std::vector<std::filesystem::path> process_dirs();

// A TCP port on loopback that nothing listened on a moment ago, for a service
// a test starts; -1 where none could be had.
int free_loopback_port();

// The processes of this machine whose command line is argv, word for word.
std::vector<pid_t> processes_running(const std::vector<std::string>& argv);
