#include "model/store.h"

#include <dirent.h>
#include <fcntl.h>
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

std::vector<std::string> store_files(const std::string& dir, std::string& error)
{
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = dir + ": " + std::strerror(errno);
        return files;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st{};
        if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".json") == 0
            && fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            files.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}
