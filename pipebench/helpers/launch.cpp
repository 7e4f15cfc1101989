// launch: run a program pinned to a processor, report what it cost, and end
// whatever it started.
//
//   launch CPU REPORT_FD PROGRAM [ARG...]
//
// CPU is a processor number, or - for no pinning. REPORT_FD is a descriptor
// number, or - for no report. When PROGRAM ends, launch kills every process it
// left behind, at any depth and in any session, waits for them all, then writes
// one line "USER_US SYSTEM_US MAXRSS_KIB RCHAR WCHAR ELAPSED_US" to REPORT_FD and exits as
// PROGRAM did. If launch's parent dies, or launch gets SIGTERM (or SIGINT or
// SIGHUP, unless it started with them ignored), it kills PROGRAM and every
// descendant, waits for them, and exits 128 + the signal with no report.
//
// A process's peak resident size carries across exec, so PROGRAM is forked from
// this small static image rather than from the harness.
//
// RCHAR and WCHAR are the bytes PROGRAM passed through read(2) and write(2) and
// their kin, with those of the children it waited for; -1 when /proc/PID/io cannot
// be read. RCHAR also counts what execve and the dynamic loader read of the
// program's and its libraries' headers (3980 bytes for pipedrain on Debian 12), so
// a reader's RCHAR is the stream it read plus a constant for the program.
//
// ELAPSED_US is the program's life on the monotonic clock, from just before its
// fork to its end: what a drain's own report of its time must fit in.

#include "measure/children.h"
#include "measure/proc_io.h"
#include "measure/process.h"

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
#include <ctime>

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

// The signals that end a run from outside; SIGTERM is also what launch asks for
// when its parent dies.
constexpr int ENDING[] = {SIGTERM, SIGINT, SIGHUP};
// The dispositions the program gets back: launch's own are not its business.
constexpr int KEPT[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE};

// What launch changed of its signals, to be given back to the program.
struct signal_state {
    struct sigaction before[sizeof KEPT / sizeof KEPT[0]]{};
    sigset_t waited;
    sigset_t unblocked;
};

// Every signal launch waits for is blocked and taken with sigwaitinfo, so that
// none is lost between looking at the children and waiting. SIGCHLD at its
// default, as ignored it would have children reaped unseen; SIGTERM too, as an
// ignored signal is discarded even when blocked; SIGINT and SIGHUP ignored at
// the start stay ignored; SIGPIPE ignored, so that a report nobody reads is no
// death.
void take_signals(signal_state& s)
{
    for (std::size_t i = 0; i < sizeof KEPT / sizeof KEPT[0]; ++i)
        sigaction(KEPT[i], nullptr, &s.before[i]);
    sigemptyset(&s.waited);
    sigaddset(&s.waited, SIGCHLD);
    for (const int sig : ENDING) {
        struct sigaction now{};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN && sig != SIGTERM)
            continue;
        sigaddset(&s.waited, sig);
    }
    sigprocmask(SIG_BLOCK, &s.waited, &s.unblocked);
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
}

// In the child: the launcher's signals given back, the processor pinned, the program run.
[[noreturn]] void exec_program(char** argv, bool pin, long cpu, const signal_state& s, pid_t launcher)
{
    // Killed with the launcher, so that nothing writes on once the run is over,
    // even if the launcher is killed with no time to end its tree.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher)
        _exit(127);
    for (std::size_t i = 0; i < sizeof KEPT / sizeof KEPT[0]; ++i)
        sigaction(KEPT[i], &s.before[i], nullptr);
    sigprocmask(SIG_SETMASK, &s.unblocked, nullptr);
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

// Until the program has ended: orphans that came here and ended are reaped
// one by one, by number, so that the program itself stays unreaped. 0 once it
// has ended, a zombie; otherwise launch's exit status, its tree ended.
int await_program(pid_t pid, const sigset_t& waited, bool proc_ours)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
            if (errno == EINTR)
                continue;
            std::perror("launch: waitid");
            kill(pid, SIGKILL);
            end_descendants(proc_ours);
            return 2;
        }
        if (info.si_pid == pid)
            return 0;
        if (info.si_pid != 0) {
            waitpid(info.si_pid, nullptr, __WALL);
            continue;
        }
        const int sig = sigwaitinfo(&waited, nullptr);
        if (sig > 0 && sig != SIGCHLD) {
            // The program by its number, which needs no /proc.
            kill(pid, SIGKILL);
            end_descendants(proc_ours);
            return 128 + sig;
        }
    }
}

long long micros_between(const timespec& from, const timespec& to)
{
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000 + (to.tv_nsec - from.tv_nsec) / 1000;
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
    signal_state signals;
    take_signals(signals);

    // SIGTERM when the parent dies; a parent that died before it could be asked
    // for shows as a changed parent.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 128 + SIGTERM;
    // The orphans of the program's tree, however deep and in whatever session,
    // come here, so that they can be ended with it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("launch: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    const bool proc_ours = proc_is_ours();

    const pid_t self = getpid();
    timespec forked{};
    clock_gettime(CLOCK_MONOTONIC, &forked);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("launch: fork");
        return 2;
    }
    if (pid == 0)
        exec_program(argv, pin, cpu, signals, self);
    if (const int interrupted = await_program(pid, signals.waited, proc_ours); interrupted != 0)
        return interrupted;

    // The program is a zombie: its counts are still in /proc until it is reaped.
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    const long long elapsed_us = micros_between(forked, ended);
    const io_counts io = reporting && proc_ours ? proc_io(pid) : io_counts{};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("launch: wait4");
        end_descendants(proc_ours);
        return 2;
    }
    end_descendants(proc_ours);
    if (reporting)
        dprintf(static_cast<int>(report), "%lld %lld %ld %lld %lld %lld\n", micros(usage.ru_utime),
            micros(usage.ru_stime), usage.ru_maxrss, io.rchar, io.wchar, elapsed_us);
    return exit_status(status);
}
