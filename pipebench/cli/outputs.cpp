#include "cli/outputs.h"

#include "measure/scratch.h"
#include "model/units.h"

#include "write_all.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

std::string dir_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside path; made with O_EXCL, so a name someone planted is passed over.
std::string beside(const std::string& path, unsigned attempt)
{
    return dir_of(path) + "/.pipebench-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name a descriptor
// this process has: written there, whatever it is, never replaced.
std::optional<int> descriptor_named(const std::string& path)
{
    if (path == "/dev/stdout")
        return STDOUT_FILENO;
    if (path == "/dev/stderr")
        return STDERR_FILENO;
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.rfind(prefix, 0) != 0)
            continue;
        const std::string digits = path.substr(prefix.size());
        std::string why;
        if (const auto n = parse_whole(digits, 0, INT_MAX, why); n && digits.size() < 10)
            return static_cast<int>(*n);
    }
    return std::nullopt;
}

std::string write_to(const std::string& path, int fd, const std::string& text)
{
    const int error = write_all(fd, text.data(), text.size());
    return error ? path + ": write error: " + std::strerror(error) : "";
}

// A descriptor of our own opening: a failed close is a failed write too.
std::string write_and_close(const std::string& path, int fd, const std::string& text)
{
    std::string failed = write_to(path, fd, text);
    if (close(fd) != 0 && failed.empty())
        failed = path + ": write error: " + std::strerror(errno);
    return failed;
}

// A FIFO's reader may come a moment after the run ends; none may never come.
std::string write_fifo(const std::string& path, const std::string& text, double wait_s)
{
    int fd = -1;
    for (double waited = 0;; waited += 0.05) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || waited >= wait_s)
            break;
        const timespec step{0, 50 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    if (fd < 0)
        return path + ": "
            + (errno == ENXIO ? "nothing reads the FIFO (waited " + fixed(wait_s, 0) + " s)" : std::strerror(errno));
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return write_and_close(path, fd, text);
}

std::string write_device(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    return write_and_close(path, fd, text);
}

// Written in full beside its name, then renamed over it: a failed write
// leaves what was there, and a link at the name is replaced, not followed.
std::string replace_file(const std::string& path, const std::string& text)
{
    int fd = -1;
    std::string temp;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = scratch::claim_path(beside(path, attempt));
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
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        unlink(temp.c_str());
    }
    scratch::release(temp);
    return error ? path + ": cannot put it in place: " + std::strerror(error) : "";
}

// What stands at an output's name, without following a link.
enum class standing { nothing, file, link, fifo, device, descriptor, other };

standing at(const std::string& path, struct stat& st)
{
    if (descriptor_named(path))
        return standing::descriptor;
    if (lstat(path.c_str(), &st) != 0)
        return standing::nothing;
    if (S_ISREG(st.st_mode))
        return standing::file;
    if (S_ISLNK(st.st_mode))
        return standing::link;
    if (S_ISFIFO(st.st_mode))
        return standing::fifo;
    if (S_ISCHR(st.st_mode))
        return standing::device;
    return standing::other;
}

std::string not_to_replace(const std::string& path)
{
    return path + ": under /dev or /proc, where only a descriptor, a FIFO or a character device is written, and"
                  " nothing is replaced";
}

std::string not_a_file(const std::string& path, const struct stat& st)
{
    return path + ": not a file to write ("
        + (S_ISDIR(st.st_mode)      ? "a directory"
              : S_ISBLK(st.st_mode) ? "a block device"
              : S_ISSOCK(st.st_mode) ? "a socket"
                                     : "not a regular file")
        + ")";
}

} // namespace

bool in_device_tree(const std::string& dir)
{
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(dir, ec).string();
    const auto under = [&](const std::string& top) { return real == top || real.rfind(top + "/", 0) == 0; };
    return !ec && (under("/proc") || (under("/dev") && !under("/dev/shm")));
}

std::string write_file(const std::string& path, const std::string& text, double fifo_wait_s)
{
    struct stat st{};
    switch (at(path, st)) {
    case standing::descriptor:
        return write_to(path, *descriptor_named(path), text);
    case standing::fifo:
        return write_fifo(path, text, fifo_wait_s);
    case standing::device:
        return write_device(path, text);
    case standing::other:
        return not_a_file(path, st);
    case standing::link:
    case standing::file:
    case standing::nothing:
        break;
    }
    if (in_device_tree(dir_of(path)))
        return not_to_replace(path);
    return replace_file(path, text);
}

std::string writable_dir(const std::string& path)
{
    struct stat st{};
    switch (at(path, st)) {
    case standing::descriptor: {
        const int flags = fcntl(*descriptor_named(path), F_GETFL);
        if (flags < 0)
            return path + ": " + std::strerror(errno);
        return (flags & O_ACCMODE) == O_RDONLY ? path + ": " + std::strerror(EBADF) : "";
    }
    case standing::fifo:
    case standing::device:
        return access(path.c_str(), W_OK) == 0 ? "" : path + ": " + std::strerror(errno);
    case standing::other:
        return not_a_file(path, st);
    case standing::link:
    case standing::file:
    case standing::nothing:
        break;
    }
    if (in_device_tree(dir_of(path)))
        return not_to_replace(path);
    const std::string dir = dir_of(path);
    if (stat(dir.c_str(), &st) != 0)
        return path + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return path + ": " + std::strerror(ENOTDIR);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return path + ": cannot write in " + dir + ": " + std::strerror(errno);
    return "";
}

std::string write_out(const std::string& text)
{
    const int error = write_all(STDOUT_FILENO, text.data(), text.size());
    return error ? std::string("write error: ") + std::strerror(error) : "";
}

std::size_t text_columns(int fd)
{
    // COLUMNS first, as a user sets it to widen or narrow the table, into a
    // pipe too; then the terminal's own width.
    std::string error;
    if (const char* columns = std::getenv("COLUMNS"); columns && *columns)
        if (const auto n = parse_whole(columns, 1, 100000, error))
            return std::max<std::size_t>(static_cast<std::size_t>(*n), MIN_COLUMNS);
    if (isatty(fd) != 1)
        return PIPE_COLUMNS;
    winsize w{};
    if (ioctl(fd, TIOCGWINSZ, &w) == 0 && w.ws_col > 0)
        return std::max<std::size_t>(w.ws_col, MIN_COLUMNS);
    return 80;
}

std::vector<std::string> write_views(const options& opt, const view_source& source)
{
    std::vector<std::string> failed;
    for (const view_file& f : opt.view_files)
        if (std::string why = write_file(f.path, f.form->render(source)); !why.empty())
            failed.push_back(std::move(why));
    view_source shown = source;
    shown.layout = {text_columns(STDOUT_FILENO), opt.verbose};
    if (std::string why = write_out(opt.form->render(shown)); !why.empty())
        failed.push_back(std::move(why));
    return failed;
}

std::optional<std::string> outputs_clash(const options& opt)
{
    namespace fs = std::filesystem;
    // The same file by any spelling: its real path where it exists, or its
    // directory's real path and its name where it does not yet; or the same
    // file under two names (a hard link).
    const auto same = [](const std::string& a, const std::string& b) {
        std::error_code ea;
        std::error_code eb;
        if (fs::weakly_canonical(a, ea) == fs::weakly_canonical(b, eb) && !ea && !eb)
            return true;
        struct stat sa{};
        struct stat sb{};
        return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev
            && sa.st_ino == sb.st_ino;
    };
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const view_file& f : opt.view_files)
        outputs.emplace_back(f.form->option, f.path);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (same(outputs[i].second, outputs[j].second))
                return outputs[i].first + " " + outputs[i].second + ": also the file of " + outputs[j].first;
        for (const auto* inputs : {&opt.files, &opt.other_files})
            for (const std::string& input : *inputs)
                if (same(outputs[i].second, input))
                    return outputs[i].first + " " + outputs[i].second + ": also a run to compare";
    }
    return std::nullopt;
}

std::vector<std::string> unwritable_outputs(const options& opt)
{
    std::vector<std::string> failed;
    for (const view_file& f : opt.view_files)
        if (std::string why = writable_dir(f.path); !why.empty())
            failed.push_back(std::move(why));
    return failed;
}
