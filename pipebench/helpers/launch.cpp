// launch: run a program pinned to a processor and report what it cost.
//
//   launch CPU REPORT_FD PROGRAM [ARG...]
//
// CPU is a processor number, or - for no pinning. REPORT_FD is a descriptor
// number, or - for no report. When PROGRAM ends, one line
// "USER_US SYSTEM_US MAXRSS_KIB RCHAR WCHAR" goes to REPORT_FD, and launch exits
// as it did.
//
// A process's peak resident size carries across exec, so PROGRAM is forked from
// this small static image rather than from the harness.
//
// RCHAR and WCHAR are the bytes PROGRAM passed through read(2) and write(2) and
// their kin, with those of the children it waited for; -1 when /proc/PID/io cannot
// be read. RCHAR also counts what execve and the dynamic loader read of the
// program's and its libraries' headers (3980 bytes for pipedrain on Debian 12), so
// a reader's RCHAR is the stream it read plus a constant for the program.

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The whole of text as a number, or -1.
long whole(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    return end == text || *end != '\0' || errno != 0 || n < 0 ? -1 : n;
}

long long micros(const timeval& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

// Up to size - 1 bytes of path, NUL-terminated; the count read, or -1.
ssize_t read_small(const char* path, char* buf, std::size_t size)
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

// Whether /proc shows this process's own PID namespace: otherwise its numbers
// name other processes, and neither the byte counts nor the parents read there
// may be trusted.
bool proc_is_ours()
{
    char link[32];
    const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    return whole(link) == getpid();
}

// The number after "name: " in text, or -1.
long long field(const char* text, const char* name)
{
    const char* at = std::strstr(text, name);
    if (!at)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(at + std::strlen(name), &end, 10);
    return errno != 0 || *end != '\n' ? -1 : n;
}

// rchar and wchar of pid, which has ended and is not yet reaped: a zombie keeps
// its counts, and those of the children it reaped, until its parent waits for it.
void read_io(pid_t pid, long long& rchar, long long& wchar)
{
    rchar = -1;
    wchar = -1;
    char path[32];
    char text[512];
    std::snprintf(path, sizeof path, "/proc/%d/io", pid);
    if (read_small(path, text, sizeof text) <= 0)
        return;
    rchar = field(text, "rchar: ");
    wchar = field(text, "wchar: ");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: launch CPU REPORT_FD PROGRAM [ARG...]\n");
        return 2;
    }
    const bool pin = std::strcmp(argv[1], "-") != 0;
    const long cpu = pin ? whole(argv[1]) : 0;
    const bool reporting = std::strcmp(argv[2], "-") != 0;
    const long report = reporting ? whole(argv[2]) : 0;
    if (cpu < 0 || cpu >= CPU_SETSIZE || report < 0
        || (reporting && fcntl(static_cast<int>(report), F_SETFD, FD_CLOEXEC) != 0)) {
        std::fprintf(stderr, "launch: bad processor or report descriptor: %s %s\n", argv[1], argv[2]);
        return 2;
    }
    const bool proc_ours = proc_is_ours();
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("launch: fork");
        return 2;
    }
    if (pid == 0) {
        // Killed with the launcher, so that nothing writes on once the run is over.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (pin) {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            CPU_SET(static_cast<std::size_t>(cpu), &cpus);
            if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
                std::perror("launch: sched_setaffinity");
                _exit(2);
            }
        }
        execv(argv[3], argv + 3);
        std::fprintf(stderr, "launch: %s: %s\n", argv[3], std::strerror(errno));
        _exit(127);
    }

    // The program ended but not yet reaped: its counts are still in /proc.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            std::perror("launch: waitid");
            return 2;
        }
    }
    long long rchar = -1;
    long long wchar = -1;
    if (reporting && proc_ours)
        read_io(pid, rchar, wchar);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("launch: wait4");
        return 2;
    }
    if (reporting)
        dprintf(static_cast<int>(report), "%lld %lld %ld %lld %lld\n", micros(usage.ru_utime), micros(usage.ru_stime),
            usage.ru_maxrss, rchar, wchar);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
