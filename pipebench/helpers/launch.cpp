// launch: run a program pinned to a processor and report what it cost.
//
//   launch CPU REPORT_FD PROGRAM [ARG...]
//
// CPU is a processor number, or - for no pinning. When PROGRAM ends, one line
// "USER_US SYSTEM_US MAXRSS_KIB" goes to REPORT_FD, and launch exits as it did.
//
// A process's peak resident size carries across exec, so PROGRAM is forked from
// this small static image rather than from the harness.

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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: launch CPU REPORT_FD PROGRAM [ARG...]\n");
        return 2;
    }
    const bool pin = std::strcmp(argv[1], "-") != 0;
    const long cpu = pin ? whole(argv[1]) : 0;
    const long report = whole(argv[2]);
    if (cpu < 0 || cpu >= CPU_SETSIZE || report < 0 || fcntl(static_cast<int>(report), F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "launch: bad processor or report descriptor: %s %s\n", argv[1], argv[2]);
        return 2;
    }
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

    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("launch: wait4");
        return 2;
    }
    dprintf(static_cast<int>(report), "%lld %lld %ld\n", micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
