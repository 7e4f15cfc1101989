#include "support.h"

#include "block_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

pipe_ends::pipe_ends()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe2");
    read = fds[0];
    write = fds[1];
}

pipe_ends::~pipe_ends()
{
    close_read();
    close_write();
}

void pipe_ends::close_read() { close_fd(read); }
void pipe_ends::close_write() { close_fd(write); }

pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid > 0)
        return pid;

    // Only async-signal-safe calls from here on.
    int fds[3] = {in, out, err};
    for (int& fd : fds)
        if (fd >= 0)
            fd = fcntl(fd, F_DUPFD, 3);
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0)
            dup2(fds[i], i);
        else
            close(i);
    }
    close_range(3, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    _exit(127);
}

int wait_exit(pid_t pid, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0)
            fail("waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string read_all(int fd)
{
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            data.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            return data;
        else if (errno != EINTR)
            fail("read");
    }
}

void write_all(int fd, const void* data, std::size_t size)
{
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("write");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint64_t first_bad_byte(const unsigned char* data, std::size_t size, std::uint64_t from)
{
    static unsigned char expected[BLOCK_SIZE];
    for (std::size_t i = 0; i < size;) {
        const std::uint64_t offset = from + i;
        const std::size_t run = std::min(size - i, BLOCK_SIZE - offset % BLOCK_SIZE);
        std::memset(expected, fill_byte(static_cast<std::uint32_t>(offset / BLOCK_SIZE)), run);
        if (std::memcmp(data + i, expected, run) != 0) {
            std::size_t j = 0;
            while (data[i + j] == expected[j])
                ++j;
            return offset + j;
        }
        i += run;
    }
    return from + size;
}

stream_check check_block_stream(int fd, std::uint64_t from)
{
    static unsigned char buf[1 << 20];
    stream_check seen{0, UINT64_MAX};
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("read");
        if (n == 0)
            break;
        const auto size = static_cast<std::size_t>(n);
        if (seen.first_bad == UINT64_MAX) {
            const std::uint64_t bad = first_bad_byte(buf, size, from + seen.length);
            if (bad != from + seen.length + size)
                seen.first_bad = bad;
        }
        seen.length += size;
    }
    if (seen.first_bad == UINT64_MAX)
        seen.first_bad = from + seen.length;
    return seen;
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string make_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pipefill-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp");
    return pattern;
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        const std::string candidate = dirs.substr(from, to - from) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = to + 1;
    }
    return "";
}
