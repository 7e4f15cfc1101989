#include "measure/lock.h"

#include "model/units.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string lock_path()
{
    if (const char* path = std::getenv("PIPEBENCH_LOCK"); path && *path)
        return path;
    return access("/run/lock", W_OK) == 0 ? "/run/lock/pipebench.lock" : "/tmp/pipebench.lock";
}

} // namespace

machine_lock take_machine_lock(bool wait)
{
    machine_lock lock;
    const std::string path = lock_path();
    // Readable by all, so that every user's runs see each other; a link planted
    // at the name is not followed.
    const mode_t mask = umask(0);
    lock.fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    umask(mask);
    if (lock.fd < 0)
        lock.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock.fd < 0) {
        lock.note = "cannot open " + path + " (" + std::strerror(errno) + "): other runs on this machine are not waited for";
        return lock;
    }
    if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0)
        return lock;
    if (errno != EWOULDBLOCK) {
        lock.note = "cannot lock " + path + " (" + std::strerror(errno) + "): other runs on this machine are not waited for";
        return lock;
    }
    if (!wait) {
        lock.note = "another pipebench run was measuring on this machine at the same time (--no-wait)";
        return lock;
    }
    std::fprintf(stderr, "pipebench: another pipebench run is measuring on this machine: waiting for it to end\n");
    const auto began = std::chrono::steady_clock::now();
    if (flock(lock.fd, LOCK_EX) != 0) {
        // EINTR: a signal asked the run to end, and the caller sees it.
        if (errno != EINTR)
            lock.note = "cannot lock " + path + " (" + std::strerror(errno) + ")";
        return lock;
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    lock.note = "waited " + fixed(waited, 0) + " s for another pipebench run on this machine to end";
    return lock;
}
