#include "model/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace {

// How many names are tried before the store is called full of them.
constexpr int NAME_ATTEMPTS = 64;

// Renamed to name only if nothing is there: renameat2 where the file system
// takes it; else a link, which fails on an existing name too, and the staged
// name unlinked after.
int rename_no_replace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (link(from.c_str(), to.c_str()) != 0)
        return errno;
    unlink(from.c_str());
    return 0;
}

} // namespace

std::string random_part()
{
    unsigned char bytes[4] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

std::string saved_name(const run_record& record, const std::string& random)
{
    std::string date;
    for (const char c : record.date)
        if (c != ':' && c != '-')
            date += c;
    // A name of letters, digits, '.', '_' and '-': no slash, no space, nothing a shell reads.
    std::string machine;
    for (const char c : record.machine.name)
        machine += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
    if (machine.empty() || machine[0] == '.')
        machine.insert(0, "machine");
    return (date.empty() ? "undated" : date) + "-" + machine + "-" + random + ".json";
}

stored put_in_store(const std::string& staged, const std::string& dir, const run_record& record,
    const std::function<std::string()>& random)
{
    int error = EEXIST;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; ++attempt) {
        const std::string path = dir + "/" + saved_name(record, random());
        error = rename_no_replace(staged, path);
        if (error == 0)
            return {path, ""};
    }
    unlink(staged.c_str());
    return {"", dir + ": cannot save the record: " + std::strerror(error)};
}

namespace {

// Why an entry named as a record is not one to read, or "": a FIFO would
// block its reader, a device or a socket is no saved run.
std::string not_a_record(int dir_fd, const char* name)
{
    struct stat st{};
    if (fstatat(dir_fd, name, &st, 0) != 0) {
        struct stat link{};
        if (errno == ENOENT && fstatat(dir_fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
            return "a symbolic link to nothing";
        return std::strerror(errno);
    }
    if (S_ISREG(st.st_mode))
        return "";
    return std::string("not a regular file (")
        + (S_ISDIR(st.st_mode)       ? "a directory"
              : S_ISFIFO(st.st_mode) ? "a FIFO"
              : S_ISSOCK(st.st_mode) ? "a socket"
              : S_ISBLK(st.st_mode)  ? "a block device"
              : S_ISCHR(st.st_mode)  ? "a character device"
                                     : "neither file nor directory")
        + ")";
}

// The process that staged name, if it is a save's staged file: its id.
long staging_process(const std::string& name)
{
    const std::string stem = STORE_STAGED;
    if (name.compare(0, stem.size(), stem) != 0)
        return 0;
    long pid = 0;
    unsigned count = 0;
    int end = 0;
    const char* rest = name.c_str() + stem.size();
    if (std::sscanf(rest, "%ld-%u%n", &pid, &count, &end) != 2 || rest[end] != '\0' || pid <= 0)
        return 0;
    return pid;
}

} // namespace

store_listing list_store(const std::string& dir)
{
    store_listing listing;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        listing.error = dir + ": " + std::strerror(errno);
        return listing;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // A save killed outright in its rename leaves its staged file, whole or
        // not. Another machine sharing the store has processes this one
        // cannot see: one not running here is said, not judged, and kept.
        if (const long pid = staging_process(name); pid > 0) {
            if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                listing.unfinished.push_back(dir + "/" + name + ": a save not put in place, by process " + std::to_string(pid)
                    + ", which is not running here: not read");
            continue;
        }
        if (name.size() <= 5 || name[0] == '.' || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        if (const std::string why = not_a_record(dirfd(d), e->d_name); why.empty())
            listing.files.push_back(dir + "/" + name);
        else
            listing.not_records.push_back(dir + "/" + name + ": " + why);
    }
    closedir(d);
    std::sort(listing.files.begin(), listing.files.end());
    std::sort(listing.not_records.begin(), listing.not_records.end());
    std::sort(listing.unfinished.begin(), listing.unfinished.end());
    return listing;
}
