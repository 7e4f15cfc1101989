#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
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
    std::vector<pid_t> middle;  // processes that carry the stream
};

struct carrier_places {
    std::string scratch_dir; // private, for names that must exist for a moment
    std::string file_base;   // under which the file carrier makes its private directory
    long pipe_max_size = 0;
    std::string launcher;    // runs a carrier's command so that all it starts ends with it
};

// A stream this machine does not carry: its two ends run on other hosts, and
// a runner above this layer that knows them runs it (hosts/cell_runner.h).
struct stream_elsewhere {
    virtual ~stream_elsewhere() = default;
};

// One carrier of a pipeline, ready to connect. Set-up may throw
// std::system_error: that pipeline fails, the run goes on.
struct carrier {
    std::string label;
    bool written_first = false; // the writer ends before the reader starts
    // errors: the descriptor for the carrying processes' standard error.
    std::function<connection(int errors)> connect;
    std::shared_ptr<const stream_elsewhere> elsewhere; // set: instead, the stream runs between two other hosts
};

// Close what is left of the connection; the wait status of the first carrying process
// that failed, else 0.
int disconnect(connection& c);

// The built-in carriers, in the order they run: the one table that --carrier,
// the usage text, its messages and the manual page's list come from.
struct carrier_kind {
    const char* name; // --carrier NAME
    const char* help;
    std::string (*label)(const carrier_places&);
    // Why it cannot run here, or "".
    std::string (*unavailable)(const carrier_places&);
    connection (*connect)(const carrier_places&, int errors);
    bool written_first;
};

std::span<const carrier_kind> carrier_kinds();

// The pipe the pair itself runs through, the first entry of the table.
const carrier_kind& pipe_carrier();

// The entry named name, or nullptr.
const carrier_kind* find_carrier(std::string_view name);

// "pipe, pipe-1m, fifo, unix, tcp, file".
std::string carrier_names();

carrier make_carrier(const carrier_kind& kind, const carrier_places& places);

// A pipe set to bytes with F_SETPIPE_SZ; a size the kernel refuses fails the
// set-up with its reason.
carrier sized_pipe_carrier(long bytes, const std::string& label);

// pipefill | /bin/sh -c command | pipedrain; the command and all it starts
// pinned to cpu ("-": not pinned).
carrier via_carrier(const std::string& command, const std::string& label, const carrier_places& places,
    const std::string& cpu = "-");

// Bytes free for an unprivileged writer under dir, or -1 if it cannot be told.
long long free_bytes(const std::string& dir);
