/*
 * Makes the channels through which one process's output reaches another's input, and takes them
 * down again. A table describes the built-in kinds; make_carrier turns an entry into a carrier
 * whose connect function opens a fresh connection at each call. A connection holds the writer's
 * descriptor, the reader's, and the processes in between, and disconnect closes and reaps them.
 * Setup errors are thrown after what was opened has been released.
 */
#include "measure/carriers.h"

#include "block_stream.h"
#include "measure/process.h"
#include "measure/children.h"
#include "measure/scratch.h"
#include "model/units.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

// pipe numbers its read end first, while a connection names the writer first, hence the swap.
connection make_pipe()
{
    int fds[2];
    open_pipe(fds);
    return {fds[1], fds[0], {}};
}

connection make_big_pipe(long size)
{
    connection c = make_pipe();
    // Set through one end, but the size belongs to the pipe and so holds for both.
    if (fcntl(c.writer_fd, F_SETPIPE_SZ, static_cast<int>(size)) < 0) {
        disconnect(c);
        fail("F_SETPIPE_SZ " + std::to_string(size));
    }
    return c;
}

connection make_fifo(const std::string& dir)
{
    const std::string path = scratch::claim(dir, "fifo");
    if (mkfifo(path.c_str(), 0600) != 0) {
        scratch::release(path);
        fail("mkfifo " + path);
    }
    // The read end first, without waiting for a writer; then back to blocking.
    const int read_end = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // Opening a FIFO to write waits for a reader, so the read end must be open already.
    const int write_end = read_end < 0 ? -1 : open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    // Saved here because the unlink and the release may change errno before the failure is
    // reported.
    const int error = errno;
    // The name goes at once, whether or not the opens worked; open descriptors keep the FIFO alive
    // without it.
    unlink(path.c_str());
    scratch::release(path);
    if (read_end < 0 || write_end < 0) {
        if (read_end >= 0)
            close(read_end);
        errno = error;
        fail("open " + path);
    }
    // Clears O_NONBLOCK, without which a reader that finds the FIFO empty would get EAGAIN and not
    // wait.
    fcntl(read_end, F_SETFL, 0);
    return {write_end, read_end, {}};
}

connection make_unix_socket()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    return {fds[0], fds[1], {}};
}

connection make_tcp_loopback()
{
    const tcp_connection tcp = connect_over_loopback();
    return {tcp.client, tcp.server, {}};
}

// A regular file with no name: it goes when its last descriptor closes.
connection make_file(const std::string& dir)
{
    const int fd = scratch::unnamed_file(dir);
    // Two descriptors of one open file: the writer's offset moves the reader's, so
    // the harness rewinds it before the reader starts.
    connection c{fd, dup(fd), {}};
    // dup does not copy the close-on-exec flag, so it is set by hand; otherwise programs started
    // later would inherit the descriptor.
    if (c.reader_fd < 0 || fcntl(c.reader_fd, F_SETFD, FD_CLOEXEC) != 0) {
        disconnect(c);
        fail("dup");
    }
    return c;
}

} // namespace

// Closes the ends before it reaps, since a process in the middle may wait for the end of its input
// and would otherwise never exit. Returns the first wait status that is not 0, or 0. The fields
// are reset, so a second call finds nothing to do.
int disconnect(connection& c)
{
    for (int* fd : {&c.writer_fd, &c.reader_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    int failed = 0;
    for (const pid_t pid : c.middle) {
        const int status = scratch::reap(pid);
        if (status != 0 && failed == 0)
            failed = status;
    }
    c.middle.clear();
    return failed;
}

namespace {

// Room left beside the file carrier's stream.
constexpr long long FILE_MARGIN = 64LL << 20;

// In whole MiB, as the views say a size.
std::string mebibytes(long long bytes)
{
    // The division drops the remainder: 1.5 MiB is shown as 1 MiB.
    return size_words(bytes / (1 << 20) * (1 << 20));
}

// The file carrier's private directory, made on its first use, so that a run
// without it makes nothing under its base; in the scratch directory where that
// is under the same base.
std::string file_dir(const carrier_places& places)
{
    static std::string made;
    // Cuts the last part off the path, so /tmp/x matches the base /tmp but /tmp/x/y does not.
    if (places.scratch_dir.substr(0, places.scratch_dir.rfind('/')) == places.file_base)
        return places.scratch_dir;
    if (made.empty())
        made = scratch::make_dir(places.file_base);
    return made;
}

// An empty answer means that the carrier can run here; the needs_ functions return the reason why
// it cannot.
std::string always_here(const carrier_places&)
{
    return "";
}

std::string needs_pipe_max_size(const carrier_places& places)
{
    return places.pipe_max_size > 0 ? "" : "pipe-max-size cannot be read";
}

std::string needs_room(const carrier_places& places)
{
    const long long free = free_bytes(places.file_base);
    const long long needed = static_cast<long long>(STREAM_SIZE) + FILE_MARGIN;
    // free_bytes gives a negative number when it cannot tell, and that does not rule the carrier
    // out.
    if (free >= 0 && free < needed)
        return mebibytes(free) + " free, the stream needs " + mebibytes(needed);
    return "";
}

// The plain pipe must stay first, as pipe_carrier takes it by position. The flag at the end of an
// entry becomes written_first, which is true only for the file.
constexpr carrier_kind kCarriers[] = {
    {"pipe", "a pipe of the default size (the pair itself: always runs)",
        [](const carrier_places&) { return std::string("pipe"); }, always_here,
        [](const carrier_places&, int) { return make_pipe(); }, false},
    {"pipe-1m", "a pipe set to pipe-max-size",
        [](const carrier_places&) { return std::string("pipe at pipe-max-size"); }, needs_pipe_max_size,
        [](const carrier_places& p, int) { return make_big_pipe(p.pipe_max_size); }, false},
    {"fifo", "a FIFO in a private directory", [](const carrier_places&) { return std::string("FIFO"); }, always_here,
        [](const carrier_places& p, int) { return make_fifo(p.scratch_dir); }, false},
    {"unix", "a UNIX stream socket pair", [](const carrier_places&) { return std::string("UNIX stream socket"); },
        always_here, [](const carrier_places&, int) { return make_unix_socket(); }, false},
    {"tcp", "a TCP connection over loopback", [](const carrier_places&) { return std::string("TCP loopback"); },
        always_here, [](const carrier_places&, int) { return make_tcp_loopback(); }, false},
    {"file", "a file with no name, written whole, then drained",
        [](const carrier_places& p) { return "file in " + p.file_base; }, needs_room,
        [](const carrier_places& p, int) { return make_file(file_dir(p)); }, true},
};

} // namespace

std::span<const carrier_kind> carrier_kinds()
{
    return kCarriers;
}

const carrier_kind& pipe_carrier()
{
    return kCarriers[0];
}

// Matches the whole name exactly; null for an unknown one.
const carrier_kind* find_carrier(std::string_view name)
{
    for (const carrier_kind& k : kCarriers)
        if (name == k.name)
            return &k;
    return nullptr;
}

std::string carrier_names()
{
    std::string names;
    for (const carrier_kind& k : kCarriers)
        names += (names.empty() ? "" : ", ") + std::string(k.name);
    return names;
}

// The connect function keeps a reference to kind but its own copy of places, so kind must live as
// long as the carrier, as the table's entries do.
carrier make_carrier(const carrier_kind& kind, const carrier_places& places)
{
    carrier c;
    c.label = kind.label(places);
    c.written_first = kind.written_first;
    c.connect = [&kind, places](int errors) { return kind.connect(places, errors); };
    return c;
}

carrier sized_pipe_carrier(long bytes, const std::string& label)
{
    carrier c;
    c.label = label;
    c.connect = [bytes](int) { return make_big_pipe(bytes); };
    return c;
}

// Puts a shell command between two pipes: the writer fills in, the command copies from in to out,
// and the reader drains out. Both pipes and the command are made anew at each connect.
carrier via_carrier(const std::string& command, const std::string& label, const carrier_places& places,
    const std::string& cpu)
{
    carrier c;
    c.label = label;
    c.connect = [command, launcher = places.launcher, cpu](int errors) {
                connection in = make_pipe();
                connection out;
                pid_t filter = -1;
                try {
                    out = make_pipe();
                    // Under the launcher, so that whatever the command starts, at any
                    // depth and in any session, ends when it does or when we do.
                    filter = scratch::spawn(
                        {launcher, cpu, "-", "/bin/sh", "-c", command}, {in.reader_fd, out.writer_fd, errors});
                } catch (...) {
                    disconnect(in);
                    disconnect(out);
                    throw;
                }
                // The filter has its own copies of these two ends. Were ours left open, the reader
                // would see no end of the stream after the filter exits, and the writer would not
                // notice that the filter is gone.
                close(in.reader_fd);
                close(out.writer_fd);
                // The filter's pid travels with the connection, so that disconnect reaps it and
                // hands on its status.
                return connection{in.writer_fd, out.reader_fd, {filter}};
            };
    return c;
}

// Counts the space open to ordinary users, not the blocks kept for root; -1 if the file system
// cannot be asked.
long long free_bytes(const std::string& dir)
{
    struct statvfs fs{};
    if (statvfs(dir.c_str(), &fs) != 0)
        return -1;
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}
