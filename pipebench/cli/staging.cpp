// Staging: an output written whole beside its name, then renamed over it.

#include "cli/staging.h"

#include "measure/clean_up.h"
#include "measure/scratch.h"

#include "write_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A name beside path; made with O_EXCL, so a name someone planted is passed over.
std::string beside(const std::string& path, unsigned attempt, const char* stem)
{
    return dir_of(path) + "/" + stem + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

} // namespace

std::string dir_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Written in full beside its name, to be renamed over it: a failed write
// leaves what was there. temp is the name it was written under, claimed.
std::string stage_file(const std::string& path, const std::string& text, std::string& temp, const char* stem)
{
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = scratch::claim_path(beside(path, attempt, stem));
        const mode_t mask = umask(0);
        umask(mask);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666 & ~mask);
        if (fd < 0) {
            const int error = errno;
            scratch::release(temp);
            if (error != EEXIST)
                return path + ": " + std::strerror(error);
        }
    }
    if (fd < 0)
        return path + ": " + std::strerror(EEXIST);
    int error = write_all(fd, text.data(), text.size());
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error) {
        unlink(temp.c_str());
        scratch::release(temp);
        return path + ": write error: " + std::strerror(error);
    }
    return "";
}

// The staged file renamed over its name: a link at the name is replaced, not followed.
std::string put_in_place(const std::string& path, const std::string& temp)
{
    int error = 0;
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        unlink(temp.c_str());
    }
    scratch::release(temp);
    return error ? path + ": cannot put it in place: " + std::strerror(error) : "";
}

// Staged files of runs killed outright (SIGKILL in the rename) beside an
// output: only regular files of this user, named as ours, of a process gone.
void remove_staged_leftovers(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d)) {
        long pid = 0;
        unsigned attempt = 0;
        int end = 0;
        if (std::sscanf(e->d_name, ".pipebench-%ld-%u%n", &pid, &attempt, &end) != 2 || e->d_name[end] != '\0'
            || pid <= 0 || pid == getpid())
            continue;
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != geteuid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// The staged files renamed into place, with the signals that end a run held:
// what failed added to failed.
void put_all_in_place(const std::vector<std::pair<std::string, std::string>>& staged, std::vector<std::string>& failed,
    const std::function<void()>& also_held)
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, sig);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &ending, &before);
    // A rename that still fails (a name made immutable during the rounds)
    // leaves a mixed set: which file is this run's and which the last run's is said.
    std::vector<std::string> replaced;
    std::vector<std::string> left;
    for (const auto& [path, temp] : staged) {
        if (std::string why = put_in_place(path, temp); !why.empty()) {
            failed.push_back(std::move(why));
            left.push_back(path);
        } else {
            replaced.push_back(path);
        }
    }
    if (!left.empty() && !replaced.empty()) {
        const auto listed = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& name : names)
                text += (text.empty() ? "" : ", ") + name;
            return text;
        };
        failed.push_back("so the output files are mixed: " + listed(replaced) + (replaced.size() == 1 ? " is" : " are")
            + " this run's, " + listed(left) + (left.size() == 1 ? " is" : " are") + " as they were");
    }
    also_held();
    if (!staged.empty())
        scratch::last_words("pipebench: stopped after the outputs were written: all " + std::to_string(staged.size())
            + " files were put in place\n");
    sigprocmask(SIG_SETMASK, &before, nullptr);
}
