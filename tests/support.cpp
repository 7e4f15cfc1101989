/*
 * Helpers for tests that start real programs and watch them from outside: they build strace
 * command lines, collect exit statuses, read descriptors against a time limit and look processes
 * up in /proc. Functions that wait fix one deadline on the steady clock and measure against it on
 * each turn, so data that trickles in cannot stretch the wait. A failure is either thrown or comes
 * back as an empty or negative result that the caller has to look at. Nothing is kept between
 * calls.
 */
#include "support.h"

#include "write_all.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Takes errno as it stands, so call it straight after the system call that failed, before another
// call can overwrite it.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

std::vector<std::string> failing_calls(const std::string& calls, const std::string& error,
    const std::vector<std::string>& argv, const std::string& path)
{
    const std::string strace = find_program("strace");
    if (strace.empty())
        return {};
    // Only the calls named stop the program (seccomp), so that a run of the whole
    // stream costs no more than without strace.
    std::vector<std::string> traced{strace, "-f", "--seccomp-bpf", "-qq", "-E", NO_LEAK_CHECK, "-o", "/dev/null",
        "-e", "signal=none", "-e", "trace=" + calls, "-e", "inject=" + calls + ":error=" + error};
    if (!path.empty())
        traced.insert(traced.end(), {"-P", path});
    // The program's words go last: strace reads its own options up to the first word that is not
    // one, and the rest is the command.
    traced.insert(traced.end(), argv.begin(), argv.end());
    return traced;
}

int wait_exit(pid_t pid, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child still runs, which lets the loop look at the deadline
        // between naps.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0)
            fail("waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child is still reaped, so that no zombie stays behind for alive() to
            // count.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void write_or_throw(int fd, const void* data, std::size_t size)
{
    // write_all returns the error number itself, 0 for success, so errno is not consulted.
    if (const int error = write_all(fd, data, size))
        throw std::system_error(error, std::generic_category(), "write");
}

std::string missing_tools(const std::vector<std::string>& tools)
{
    std::string missing;
    // With strace and tc both absent this builds "strace, tc".
    for (const std::string& tool : tools)
        if (find_program(tool).empty())
            missing += (missing.empty() ? "" : ", ") + tool;
    return missing.empty() ? "" : missing + " not on PATH (scripts/install-deps installs it)";
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Reads to the end without asking for a size, which suits /proc files, whose size shows as 0.
    text << in.rdbuf();
    return text.str();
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
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp");
    return pattern;
}

std::optional<std::string> read_until_end(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than 1 ms left counts as timed out. A negative number
        // must not reach poll, which would then wait without limit.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        // A hangup wakes poll even though only POLLIN is asked for; the read below then returns 0,
        // the end.
        const int n = poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        char buf[4096];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0)
            return data;
        if (got > 0)
            data.append(buf, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            return std::nullopt;
    }
}

std::optional<std::vector<std::string>> read_lines(int fd, std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    std::string partial;
    while (lines.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char c = 0;
        // One byte at a time, so that nothing after the last wanted line is taken from fd. An end
        // of data before that line's newline gives nullopt, and the partial text is dropped.
        if (read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c != '\n') {
            partial += c;
            continue;
        }
        lines.push_back(partial);
        partial.clear();
    }
    return lines;
}

bool alive(pid_t pid)
{
    // Signal 0 only tests for the process. EPERM means that it exists but belongs to someone else,
    // so just ESRCH counts as gone.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

std::vector<std::filesystem::path> process_dirs()
{
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Names made of digits alone are process ids; entries such as self or meminfo are passed
        // over.
        if (name.find_first_not_of("0123456789") == std::string::npos)
            dirs.push_back(entry.path());
    }
    return dirs;
}

std::vector<pid_t> processes_running(const std::vector<std::string>& argv)
{
    std::string wanted;
    // The kernel ends each argument in cmdline with a NUL, so {"cat", "-u"} is compared as
    // "cat\0-u\0". Give at least one word: kernel threads have an empty cmdline and would match an
    // empty argv.
    for (const std::string& word : argv)
        wanted += word + '\0';
    std::vector<pid_t> found;
    for (const std::filesystem::path& proc : process_dirs())
        if (slurp((proc / "cmdline").string()) == wanted)
            found.push_back(static_cast<pid_t>(std::stol(proc.filename().string())));
    return found;
}

std::size_t widest_line(const std::string& text)
{
    std::size_t widest = 0;
    std::size_t n = 0;
    for (const char c : text) {
        if (c == '\n') {
            widest = std::max(widest, n);
            n = 0;
        } else if (c != '\r') {
            // Bytes of the form 10xxxxxx continue a UTF-8 character and add nothing: "é" is C3 A9
            // and counts 1.
            n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }
    }
    // The last line may have no newline, so its count is still in n.
    return std::max(widest, n);
}

int free_loopback_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The port stays 0, which asks the kernel to choose a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0;
    close(fd);
    return bound ? ntohs(a.sin_port) : -1;
}
