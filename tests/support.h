#pragma once

#include "block_check.h"
#include "process.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// For programs under strace: the leak checker of a sanitized build cannot run traced.
inline constexpr const char* NO_LEAK_CHECK = "ASAN_OPTIONS=detect_leaks=0";

// The wait status, or -1 after killing a child that outlived the timeout.
int wait_exit(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(120));

// Write all of data as the programs do (write_all.h); throws std::system_error if a
// write fails, so that a feeder thread cannot carry on with a hole in what it feeds.
void write_or_throw(int fd, const void* data, std::size_t size);

// The trace of a program run under strace -o, one system call a line.
std::vector<std::string> read_lines(const std::string& path);

// A fresh directory under the temporary directory.
std::string make_temp_dir();

