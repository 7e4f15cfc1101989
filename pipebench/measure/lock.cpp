#include "measure/lock.h"

#include "measure/interruption.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string lock_path()
{
    if (const char* path = std::getenv("PIPEBENCH_LOCK"); path && *path)
        return path;
    const std::string dir = access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
    const uid_t uid = geteuid();
    return dir + (uid == 0 ? "/pipebench.lock" : "/pipebench-" + std::to_string(uid) + ".lock");
}

std::string dir_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The pid holding an flock on the file whose device and inode these are, or 0.
pid_t flock_holder(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, mode, access, id;
        long pid = 0;
        if (!(words >> number >> kind >> mode >> access >> pid >> id) || kind != "FLOCK")
            continue;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long inode = 0;
        if (std::sscanf(id.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) == 3
            && major_number == major(file.st_dev) && minor_number == minor(file.st_dev) && inode == file.st_ino)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

std::string who(pid_t pid)
{
    std::string command;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::getline(cmdline, command, '\n');
    for (char& c : command)
        c = c == '\0' ? ' ' : c;
    while (!command.empty() && command.back() == ' ')
        command.pop_back();
    std::string text = "pid " + std::to_string(pid) + (command.empty() ? "" : ", " + excerpt(command, 120));
    struct stat st{};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0)
        if (const passwd* user = getpwuid(st.st_uid))
            text += ", of " + std::string(user->pw_name);
    return text;
}

// Whether the process is a pipebench run, by its command (the kernel's name of
// what it runs): any user can flock a file they can read, and a lock held by
// something else is not a run measuring here.
bool runs_pipebench(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "pipebench";
}

// The other users' lock files beside ours that a pipebench run holds, and its holder.
std::string other_run(const std::string& ours)
{
    const std::string dir = dir_of(ours);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return "";
    std::string found;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string path = dir + "/" + name;
        if (path == ours || name.rfind("pipebench", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".lock")
            continue;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (const pid_t pid = flock_holder(st); pid > 0 && runs_pipebench(pid)) {
            found = who(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

double seconds_since(std::chrono::steady_clock::time_point then)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
}

// A fifth of a second or so: two runs that start together and each see the
// other do not keep giving way in step.
void pause_a_little()
{
    const timespec step{0, (150 + std::rand() % 100) * 1000 * 1000};
    nanosleep(&step, nullptr);
}

} // namespace

std::string lock_holder(const std::string& path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    const pid_t pid = flock_holder(st);
    return pid > 0 ? who(pid) : "";
}

machine_lock take_machine_lock(bool wait, double timeout_s)
{
    machine_lock lock;
    const std::string path = lock_path();
    // This user's alone: a link planted at the name is not followed, and a
    // file another user made there is not taken for ours.
    const mode_t mask = umask(0);
    lock.fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    umask(mask);
    struct stat st{};
    if (lock.fd < 0) {
        lock.failure = "cannot open the lock " + path + ": "
            + (errno == ELOOP ? std::string("a link stands there; remove it, or name another with PIPEBENCH_LOCK")
                              : std::strerror(errno));
        return lock;
    }
    if (fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        lock.failure = "the lock " + path + " is not this user's own file (owned by uid " + std::to_string(st.st_uid)
            + "): remove it, or name another with PIPEBENCH_LOCK";
        return lock;
    }
    // One made by an older version could be opened, and held, by anyone.
    if ((st.st_mode & 077) != 0)
        fchmod(lock.fd, 0600);

    const auto began = std::chrono::steady_clock::now();
    bool said = false;
    for (;;) {
        std::string holder;
        if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                lock.failure = "cannot lock " + path + ": " + std::strerror(errno);
                return lock;
            }
            holder = lock_holder(path);
            if (holder.empty())
                holder = "a run of this user";
        } else {
            holder = other_run(path);
            if (holder.empty())
                break;
            flock(lock.fd, LOCK_UN);
        }
        if (!wait) {
            lock.note = "another pipebench run was measuring on this machine at the same time (" + holder + "; --no-wait)";
            return lock;
        }
        const double waited = seconds_since(began);
        if (waited >= timeout_s) {
            lock.failure = "another pipebench run held this machine for " + fixed(waited, 0) + " s (" + holder
                + "): gave up at --lock-timeout " + fixed(timeout_s, 0);
            return lock;
        }
        if (!said) {
            std::fprintf(stderr, "pipebench: another pipebench run is measuring on this machine (%s): waiting for it"
                                 " to end, at most %s s\n",
                holder.c_str(), fixed(timeout_s, 0).c_str());
            said = true;
        }
        pause_a_little();
        // A signal asked the run to end: the caller sees it.
        if (scratch::caught_signal())
            return lock;
    }
    if (said)
        lock.note = "waited " + fixed(seconds_since(began), 0) + " s for another pipebench run on this machine to end";
    return lock;
}
