#include "measure/children.h"

#include "measure/deadline.h"
#include "measure/interruption.h"
#include "measure/proc_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>

void signal_group(pid_t pid, int sig)
{
    if (pid > 0 && kill(-pid, sig) != 0)
        kill(pid, sig);
}

owned_child::owned_child(const std::vector<std::string>& argv, std::vector<int> fds)
    : pid_(spawn(argv, std::move(fds), spawn_mode::detached))
{
    ended_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (ended_ < 0) {
        const int error = errno;
        signal_group(pid_, SIGKILL);
        reap();
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
}

owned_child::~owned_child()
{
    if (pid_ > 0) {
        signal_group(pid_, SIGKILL);
        reap();
    }
    if (ended_ >= 0)
        close(ended_);
}

bool owned_child::wait_for(std::chrono::milliseconds most) const
{
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + most;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        pollfd done{ended_, POLLIN, 0};
        const int n = poll(&done, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (n > 0)
            return true;
        if (left <= 0 || (n < 0 && errno != EINTR))
            return false;
    }
}

int owned_child::reap()
{
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

int owned_child::stop(std::chrono::milliseconds grace)
{
    signal_group(pid_, SIGTERM);
    wait_for(grace);
    signal_group(pid_, SIGKILL);
    return reap();
}

namespace {

// The whole of text as a process number, or -1.
long pid_named(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    return end == text || *end != '\0' || errno != 0 || n <= 0 ? -1 : n;
}

// The parent of process pid as /proc/pid/stat gives it, or -1 once it has gone.
pid_t parent_of(long pid)
{
    char path[64];
    char stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (read_small(path, stat, sizeof stat) <= 0)
        return -1;
    // "PID (COMM) STATE PPID ...": COMM may hold anything, ")" too, so the
    // fields start after the last ")".
    const char* close_paren = std::strrchr(stat, ')');
    if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ')
        return -1;
    return static_cast<pid_t>(std::strtol(close_paren + 4, nullptr, 10));
}

// SIGKILL to every process below this one that /proc shows. A process whose
// parent dies comes to this one (a child subreaper), so the walk needs nothing
// but each process's parent. Passes are repeated until one finds nothing new,
// since /proc lists by number, and a child may have a lower number than its
// parent once numbers wrap. Those found past the table's end are left to the
// next walk, after their killed ancestors have been reaped.
void kill_descendants()
{
    static pid_t found[4096];
    std::size_t count = 0;
    found[count++] = getpid();
    const auto known = [&](pid_t pid) {
        for (std::size_t i = 0; i < count; ++i)
            if (found[i] == pid)
                return true;
        return false;
    };
    for (bool more = true; more;) {
        more = false;
        const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return;
        alignas(dirent64) static char entries[16384];
        for (;;) {
            const ssize_t n = getdents64(dir, entries, sizeof entries);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                const long pid = pid_named(entry->d_name);
                if (pid <= 0 || known(static_cast<pid_t>(pid)) || count == sizeof found / sizeof found[0])
                    continue;
                const pid_t parent = parent_of(pid);
                if (parent > 0 && known(parent)) {
                    kill(static_cast<pid_t>(pid), SIGKILL);
                    found[count++] = static_cast<pid_t>(pid);
                    more = true;
                }
            }
        }
        close(dir);
    }
}

} // namespace

bool proc_is_ours()
{
    char link[32];
    const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
    if (n <= 0)
        return false;
    link[n] = '\0';
    return pid_named(link) == getpid();
}

void end_descendants(bool walk)
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    for (;;) {
        pid_t done = 0;
        while ((done = waitpid(-1, nullptr, WNOHANG | __WALL)) > 0 || (done < 0 && errno == EINTR)) {
        }
        if (done < 0)
            return; // ECHILD: no child, so no descendant either
        if (walk)
            kill_descendants();
        const timespec wait{0, 20 * 1000 * 1000};
        sigtimedwait(&child, nullptr, &wait);
    }
}

namespace scratch {
namespace {

// Plain arrays, so that a signal handler can walk them; changed only with the
// caught signals held.
constexpr int MAX_CHILDREN = 512;
pid_t children[MAX_CHILDREN];
pid_t groups[MAX_CHILDREN]; // each child's process group
// The group the next children join: 0, each its own; -1, a new one for the next.
pid_t joining = 0;

} // namespace

void signal_children(int sig)
{
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        if (children[i] > 0) {
            if (groups[i] > 0)
                kill(-groups[i], sig);
            kill(children[i], sig);
        }
    }
}

void end_children(long grace_ms)
{
    for (long waited = 0;; waited += 10) {
        bool left = false;
        for (pid_t& pid : children) {
            if (pid <= 0)
                continue;
            const pid_t done = waitpid(pid, nullptr, WNOHANG);
            if (done == pid || (done < 0 && errno == ECHILD))
                pid = 0;
            else
                left = true;
        }
        if (!left)
            return;
        if (waited >= grace_ms)
            break;
        const timespec step{0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    signal_children(SIGKILL);
    for (pid_t& pid : children) {
        if (pid > 0)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        pid = 0;
    }
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<int>& fds, bool own_session)
{
    // Held from before the fork until the child is on the list, so that no child
    // escapes a clean-up; the child clears the mask before its exec.
    const signals_held held;
    if (caught_signal() != 0)
        throw interrupted();
    // Past the deadline nothing more of the pipeline starts: it would run on.
    if (deadline_passed())
        throw std::runtime_error("its deadline passed");
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        if (children[i] == 0) {
            // A group outlives its leader only while it has members: once the
            // leader is reaped (a file's writer), the next child leads anew.
            if (joining > 0 && std::find(std::begin(children), std::end(children), joining) == std::end(children))
                joining = -1;
            const pid_t group = joining > 0 && !own_session ? joining : 0;
            const pid_t child = ::spawn(argv, fds, own_session ? spawn_mode::detached : spawn_mode::grouped, group);
            // Where the group could not be joined, only the child itself is ours
            // to signal: never the harness's own group.
            const pid_t actual = getpgid(child);
            groups[i] = actual > 0 && actual != getpgrp() ? actual : -1;
            children[i] = child;
            if (joining < 0 && !own_session)
                joining = child;
            return child;
        }
    }
    throw std::runtime_error("too many child processes");
}

one_group::one_group()
{
    const signals_held held;
    joining = -1;
}

one_group::~one_group()
{
    const signals_held held;
    joining = 0;
}

int reap(pid_t pid)
{
    // Wait for it without reaping, then reap it and free its slot with the
    // signals held: no handler ever signals a pid that may be someone else's.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    const signals_held held;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (pid_t& slot : children)
        if (slot == pid)
            slot = 0;
    return status;
}

void stop(pid_t pid)
{
    const signals_held held;
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        if (children[i] != pid || pid <= 0)
            continue;
        if (groups[i] > 0)
            kill(-groups[i], SIGKILL);
        kill(pid, SIGKILL);
    }
}

} // namespace scratch
