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
    const int report = std::atoi(argv[2]);
    fcntl(report, F_SETFD, FD_CLOEXEC);

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("launch: fork");
        return 2;
    }
    if (pid == 0) {
        if (std::strcmp(argv[1], "-") != 0) {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            CPU_SET(static_cast<std::size_t>(std::atoi(argv[1])), &cpus);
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
    dprintf(report, "%lld %lld %ld\n", micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
