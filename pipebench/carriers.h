#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The carriers: what stands between the writer and the reader. Each sets up a
// fresh connection for one pipeline and is torn down the same way: its descriptors
// closed and the processes that carry the stream waited for. Whatever a carrier
// makes in the file system is unlinked as soon as it is open, so that nothing is
// left even if the harness is killed outright.

struct connection {
    int writer_fd = -1;       // the writer's standard output
    int reader_fd = -1;       // the reader's standard input
    bool written_first = false; // a file: the writer ends before the reader starts
    std::vector<pid_t> middle;  // processes that carry the stream
};

struct carrier {
    std::string label;
    // errors: the descriptor for the carrying processes' standard error.
    std::function<connection(int errors)> connect;
};

// Close what is left of the connection; the wait status of the first carrying process
// that failed, else 0.
int disconnect(connection& c);

struct carrier_places {
    std::string scratch_dir; // private, for names that must exist for a moment
    std::string file_dir;    // private, where the file carrier writes
    long pipe_max_size = 0;
};

// A built-in carrier by name: pipe, pipe-1m, fifo, unix, tcp, file.
carrier builtin_carrier(const std::string& name, const carrier_places& places);

// pipefill | /bin/sh -c command | pipedrain.
carrier via_carrier(const std::string& command);

// Bytes free for an unprivileged writer under dir, or -1 if it cannot be told.
long long free_bytes(const std::string& dir);
