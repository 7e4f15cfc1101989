/*
 * Makes the channels a stream can be sent through, each as a connection with a writing end, a
 * reading end and the processes between them. builtin_carrier and via_carrier return a name with a
 * function that opens a fresh connection when called, so nothing is opened while carriers are
 * being chosen. disconnect undoes a connection: it closes both ends and then collects the
 * processes.
 */
#include "carriers.h"

#include "process.h"
#include "scratch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

// Reads errno, so it has to be called before anything else can change it.
[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

connection make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe2");
    // pipe2 puts the read end first, while a connection takes the writer first.
    return {fds[1], fds[0], false, {}};
}

connection make_big_pipe(long size)
{
    connection c = make_pipe();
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
    // With a reader already open, this open does not wait. It is skipped if the reader failed,
    // because opening a FIFO for writing alone blocks until a reader comes.
    const int write_end = read_end < 0 ? -1 : open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    // Kept because the clean-up below may overwrite errno before the failure is reported.
    const int error = errno;
    unlink(path.c_str());
    scratch::release(path);
    if (read_end < 0 || write_end < 0) {
        if (read_end >= 0)
            close(read_end);
        errno = error;
        fail("open " + path);
    }
    // Clears O_NONBLOCK, so reads wait for data again. Close-on-exec is a descriptor flag and is
    // not touched by this.
    fcntl(read_end, F_SETFL, 0);
    return {write_end, read_end, false, {}};
}

connection make_unix_socket()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    return {fds[0], fds[1], false, {}};
}

connection make_tcp_loopback()
{
    const tcp_connection tcp = connect_over_loopback();
    return {tcp.client, tcp.server, false, {}};
}

// A regular file with no name: it goes when its last descriptor closes.
connection make_file(const std::string& dir)
{
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors can mean that unnamed files are not supported here, so a named one is created
    // and unlinked at once, leaving only the descriptor.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        const std::string path = scratch::claim(dir, "stream");
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        unlink(path.c_str());
        scratch::release(path);
    }
    if (fd < 0)
        fail("open a file in " + dir);
    // Two descriptors of one open file: the writer's offset moves the reader's, so
    // the harness rewinds it before the drain.
    connection c{fd, dup(fd), true, {}};
    // dup does not carry over close-on-exec, so it is set again on the copy.
    if (c.reader_fd < 0 || fcntl(c.reader_fd, F_SETFD, FD_CLOEXEC) != 0) {
        disconnect(c);
        fail("dup");
    }
    return c;
}

} // namespace

// The ends are closed before the wait: a filter that reads to the end of its input finishes only
// once the writer is closed, and waiting first could hang. Gives the first nonzero status, or 0.
// Descriptors become -1 and the list is emptied, so a second call does nothing.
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

// The functions capture copies of the size or directory, so a carrier may outlive places. They
// ignore their argument, having no process whose errors would need a descriptor.
carrier builtin_carrier(const std::string& name, const carrier_places& places)
{
    if (name == "pipe")
        return {"pipe", [](int) { return make_pipe(); }};
    if (name == "pipe-1m") {
        const long size = places.pipe_max_size;
        return {"pipe at pipe-max-size",
            [size](int) { return make_big_pipe(size); }};
    }
    if (name == "fifo")
        return {"FIFO", [dir = places.scratch_dir](int) { return make_fifo(dir); }};
    if (name == "unix")
        return {"UNIX stream socket", [](int) { return make_unix_socket(); }};
    if (name == "tcp")
        return {"TCP loopback", [](int) { return make_tcp_loopback(); }};
    // The name shows the parent directory: for "/data/run1" it says "file in /data", while the
    // file is made in "/data/run1".
    if (name == "file")
        return {"file in " + places.file_dir.substr(0, places.file_dir.rfind('/')),
            [dir = places.file_dir](int) { return make_file(dir); }};
    throw std::invalid_argument("unknown carrier: " + name);
}

carrier via_carrier(const std::string& command)
{
    return {"via '" + command + "'", [command](int errors) {
                connection in = make_pipe();
                connection out = make_pipe();
                const pid_t filter = scratch::spawn({"/bin/sh", "-c", command}, {in.reader_fd, out.writer_fd, errors});
                // The parent's copies must go once the filter has its own. While a copy of the
                // output's write end stays open, the reader never sees the end of the stream; a
                // copy of the input's read end would keep the writer from noticing that the filter
                // is gone.
                close(in.reader_fd);
                close(out.writer_fd);
                return connection{in.writer_fd, out.reader_fd, false, {filter}};
            }};
}

// Counts the blocks open to unprivileged users, not all free ones. Both factors are widened before
// multiplying, and -1 means the file system could not be asked, as distinct from 0 for a full one.
long long free_bytes(const std::string& dir)
{
    struct statvfs fs{};
    if (statvfs(dir.c_str(), &fs) != 0)
        return -1;
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}
