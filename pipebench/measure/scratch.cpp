/*
 * Keeps a register of the scratch directories and files a run makes, so that remove_files can
 * clear them in one call. make_dir, claim_path and release change the register with signals held,
 * so that a handler does not meet a half-written path. A file is claimed before it is created and
 * released after it is removed.
 */
#include "measure/scratch.h"

#include "measure/interruption.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace scratch {
namespace {

// Plain arrays, so that a signal handler can walk them; changed only with the
// caught signals held.
constexpr int MAX_DIRS = 8;
constexpr int MAX_PATHS = 64;
char dirs[MAX_DIRS][PATH_MAX];
int dir_count = 0;
char paths[MAX_PATHS][PATH_MAX];

void copy_path(char (&to)[PATH_MAX], const std::string& from)
{
    if (from.size() >= PATH_MAX)
        throw std::runtime_error("path too long: " + from);
    std::memcpy(to, from.c_str(), from.size() + 1);
}

} // namespace

std::string make_dir(const std::string& parent)
{
    const signals_held held;
    if (dir_count == MAX_DIRS)
        throw std::runtime_error("too many scratch directories");
    // The run's process id in the name, so that a later run can tell one left
    // by a run that was killed outright.
    std::string pattern = parent + "/pipebench-" + std::to_string(getpid()) + "-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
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
        // Reading up to 15 characters lets the length test tell a suffix of six, as mkdtemp makes,
        // from a longer one.
        if (std::sscanf(name.c_str(), "pipebench-%ld-%15s", &pid, rest) != 2 || pid <= 0 || std::strlen(rest) != 6)
            continue;
        const std::string path = parent + "/" + name;
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means that
        // it is gone: EPERM, for one, comes from a process that is there but belongs to another
        // user.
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
        // rmdir takes only an empty directory, so one that still holds a subdirectory or another
        // user's file stays.
        rmdir(path.c_str());
    }
    closedir(dir);
}

std::string claim(const std::string& dir, const std::string& name)
{
    return claim_path(dir + "/" + name);
}

std::string claim_path(const std::string& path)
{
    const signals_held held;
    // An empty string marks a free slot, and a static array starts out with all of them free.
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
    // These errors lead to the named fallback, while others, such as a refused permission, are
    // thrown below. The name is claimed before the open, so the clean-up covers the moment between
    // creating the file and unlinking it.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        const std::string path = claim(dir, "unnamed");
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
        // unlink and release can change errno, so the value left by open is kept for the
        // exception.
        const int error = errno;
        unlink(path.c_str());
        release(path);
        errno = error;
    }
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open a file in " + dir);
    return fd;
}

void remove_files()
{
    // Files go before directories, because rmdir refuses one that is not empty. Slots and count
    // are cleared on the way, so a second call finds nothing to do.
    for (auto& path : paths) {
        if (path[0] != '\0')
            unlink(path);
        path[0] = '\0';
    }
    while (dir_count > 0)
        rmdir(dirs[--dir_count]);
}

} // namespace scratch
