#include "measure/scratch.h"

#include "measure/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace scratch {
namespace {

// Plain arrays, so that a signal handler can walk them; changed only with the
// caught signals blocked.
constexpr int MAX_DIRS = 8;
constexpr int MAX_PATHS = 64;
constexpr int MAX_CHILDREN = 512;
char dirs[MAX_DIRS][PATH_MAX];
int dir_count = 0;
char paths[MAX_PATHS][PATH_MAX];
pid_t children[MAX_CHILDREN];
char words[512];
pid_t groups[MAX_CHILDREN]; // each child's process group
// The group the next children join: 0, each its own; -1, a new one for the next.
pid_t joining = 0;

constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t caught_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : CAUGHT)
        sigaddset(&set, sig);
    sigaddset(&set, SIGALRM);
    // Held too while the lists change, so that a stop or a continue never
    // signals a slot half written.
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

// The caught signals wait while this lives.
class signals_held {
public:
    signals_held()
    {
        const sigset_t set = caught_set();
        sigprocmask(SIG_BLOCK, &set, &before_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t before_;
};

void copy_path(char (&to)[PATH_MAX], const std::string& from)
{
    if (from.size() >= PATH_MAX)
        throw std::runtime_error("path too long: " + from);
    std::memcpy(to, from.c_str(), from.size() + 1);
}

volatile sig_atomic_t caught = 0;
volatile sig_atomic_t deadline_passed = 0;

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

// SIGTERM first: each side's launcher then ends all its program started, at any
// depth, which a SIGKILL of the launcher would leave running.
void stop_children()
{
    signal_children(SIGTERM);
}

// Wait for every child, for at most grace; then SIGKILL what is left and wait.
// Safe in a signal handler.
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

// The first signal stops the children, so that what is in flight ends at once
// and the rounds already measured can still be told; a second ends the run here.
void on_signal(int sig)
{
    if (caught != 0) {
        clean_up();
        if (words[0] != '\0')
            (void)!write(STDERR_FILENO, words, strlen(words));
        _exit(128 + caught);
    }
    caught = sig;
    stop_children();
}

void on_deadline(int)
{
    deadline_passed = 1;
    stop_children();
}

volatile sig_atomic_t was_stopped = 0;
volatile sig_atomic_t timer_paused = 0;
itimerval paused{};

void on_stop(int);

// Ctrl+Z: the children stop with us, and the deadline waits while we do.
void on_stop(int)
{
    was_stopped = 1;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, &paused);
    timer_paused = 1;
    signal_children(SIGSTOP);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP); // taken when the handler returns: we stop here
}

void on_continue(int)
{
    signal_children(SIGCONT);
    // Only a deadline that our own stop paused: any other SIGCONT leaves it be.
    if (timer_paused) {
        setitimer(ITIMER_REAL, &paused, nullptr);
        timer_paused = 0;
    }
    signal(SIGTSTP, on_stop);
}

} // namespace

void catch_signals()
{
    struct sigaction action{};
    action.sa_handler = on_signal;
    action.sa_mask = caught_set();
    for (const int sig : CAUGHT) {
        // Ignored when we started (nohup, a shell's background job): stays so.
        struct sigaction before{};
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
    struct sigaction alarm{};
    alarm.sa_handler = on_deadline;
    alarm.sa_mask = caught_set();
    sigaction(SIGALRM, &alarm, nullptr);
    struct sigaction before{};
    if (sigaction(SIGTSTP, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
        signal(SIGTSTP, on_stop);
        signal(SIGCONT, on_continue);
    }
}

bool stopped_for_a_while()
{
    return was_stopped != 0;
}

int caught_signal()
{
    return caught;
}

void arm_deadline(double seconds)
{
    deadline_passed = 0;
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0)
        timer.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

bool disarm_deadline()
{
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    return deadline_passed != 0;
}

std::string make_dir(const std::string& parent)
{
    const signals_held held;
    if (dir_count == MAX_DIRS)
        throw std::runtime_error("too many scratch directories");
    // The run's process id in the name, so that a later run can tell one left
    // by a run that was killed outright.
    std::string pattern = parent + "/pipebench-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a private directory in " + parent);
    copy_path(dirs[dir_count++], pattern);
    return pattern;
}

void remove_leftovers(const std::string& parent)
{
    DIR* dir = opendir(parent.c_str());
    if (!dir)
        return;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        long pid = 0;
        char rest[16];
        if (std::sscanf(name.c_str(), "pipebench-%ld-%15s", &pid, rest) != 2 || pid <= 0 || std::strlen(rest) != 6)
            continue;
        const std::string path = parent + "/" + name;
        struct stat st{};
        // Only our own directories, never through a link, and only of a run gone.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()
            || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        // What a killed run can leave are names it had not yet unlinked.
        if (DIR* inside = opendir(path.c_str())) {
            while (const dirent* f = readdir(inside)) {
                struct stat fst{};
                const std::string file = path + "/" + f->d_name;
                if (lstat(file.c_str(), &fst) == 0 && !S_ISDIR(fst.st_mode) && fst.st_uid == geteuid())
                    unlink(file.c_str());
            }
            closedir(inside);
        }
        rmdir(path.c_str());
    }
    closedir(dir);
}

void last_words(const std::string& text)
{
    const signals_held held;
    const std::size_t n = std::min(text.size(), sizeof words - 1);
    text.copy(words, n);
    words[n] = '\0';
}

std::string claim(const std::string& dir, const std::string& name)
{
    return claim_path(dir + "/" + name);
}

std::string claim_path(const std::string& path)
{
    const signals_held held;
    for (auto& slot : paths) {
        if (slot[0] == '\0') {
            copy_path(slot, path);
            return path;
        }
    }
    throw std::runtime_error("too many scratch files");
}

void release(const std::string& path)
{
    const signals_held held;
    for (auto& slot : paths)
        if (path == slot)
            slot[0] = '\0';
}

int unnamed_file(const std::string& dir, int flags)
{
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | flags, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        const std::string path = claim(dir, "unnamed");
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
        const int error = errno;
        unlink(path.c_str());
        release(path);
        errno = error;
    }
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open a file in " + dir);
    return fd;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<int>& fds, bool own_session)
{
    // Held from before the fork until the child is on the list, so that no child
    // escapes a clean-up; the child clears the mask before its exec.
    const signals_held held;
    if (caught != 0)
        throw interrupted();
    // Past the deadline nothing more of the pipeline starts: it would run on.
    if (deadline_passed != 0)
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

void clean_up()
{
    const sigset_t set = caught_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &set, &before);
    stop_children();
    end_children(2000);
    for (auto& path : paths) {
        if (path[0] != '\0')
            unlink(path);
        path[0] = '\0';
    }
    while (dir_count > 0)
        rmdir(dirs[--dir_count]);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace scratch
