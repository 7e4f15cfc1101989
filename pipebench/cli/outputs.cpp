#include "cli/outputs.h"

#include "cli/staging.h"
#include "cli/status.h"
#include "measure/clean_up.h"
#include "measure/interruption.h"
#include "measure/scratch.h"
#include "model/outside_text.h"
#include "model/store.h"
#include "model/units.h"
#include "views/json.h"

#include "write_all.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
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

// A FIFO that neither this user nor its directory's owner made: someone else
// reads it, and would take the output (the kernel's fs.protected_fifos refuses
// such a FIFO in a sticky directory too).
std::string foreign_fifo(const std::string& path, const struct stat& st)
{
    if (st.st_uid == geteuid())
        return "";
    struct stat dir{};
    if (stat(dir_of(path).c_str(), &dir) == 0 && dir.st_uid == st.st_uid)
        return "";
    const passwd* user = getpwuid(st.st_uid);
    return path + ": a FIFO of another user (" + (user ? std::string(user->pw_name) : "uid " + std::to_string(st.st_uid))
        + "), not written: its reader would take the output";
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
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return path + ": not the FIFO it was";
    }
    if (std::string foreign = foreign_fifo(path, st); !foreign.empty()) {
        close(fd);
        return foreign;
    }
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

std::string replace_file(const std::string& path, const std::string& text)
{
    std::string temp;
    if (std::string failed = stage_file(path, text, temp); !failed.empty())
        return failed;
    return put_in_place(path, temp);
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

// The longest name the directory takes, and the longest path.
std::string too_long(const std::string& path)
{
    const std::string dir = dir_of(path);
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    if ((name_max > 0 && name.size() > static_cast<std::size_t>(name_max)) || path.size() >= PATH_MAX)
        return path + ": " + std::strerror(ENAMETOOLONG);
    return "";
}

} // namespace

bool in_device_tree(const std::string& dir)
{
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(dir, ec).string();
    const auto under = [&](const std::string& top) { return real == top || real.rfind(top + "/", 0) == 0; };
    return !ec && (under("/proc") || (under("/dev") && !under("/dev/shm")));
}

namespace {

// Why no file may be made at path, where a file, a link, nothing or something
// none of the others stands: "" when one may.
std::string file_refused(const std::string& path, standing s, const struct stat& st)
{
    if (s == standing::other)
        return not_a_file(path, st);
    return in_device_tree(dir_of(path)) ? not_to_replace(path) : "";
}

} // namespace

std::string write_file(const std::string& path, const std::string& text, double fifo_wait_s)
{
    struct stat st{};
    const standing s = at(path, st);
    switch (s) {
    case standing::descriptor:
        return write_to(path, *descriptor_named(path), text);
    case standing::fifo:
        if (std::string foreign = foreign_fifo(path, st); !foreign.empty())
            return foreign;
        return write_fifo(path, text, fifo_wait_s);
    case standing::device:
        return write_device(path, text);
    case standing::other:
    case standing::link:
    case standing::file:
    case standing::nothing:
        break;
    }
    if (std::string refused = file_refused(path, s, st); !refused.empty())
        return refused;
    return replace_file(path, text);
}

// A file made immutable or append-only (chattr) cannot be renamed over, even
// by root: found before the rounds, not after them with the set half replaced.
std::string unreplaceable(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    int flags = 0;
    const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    if (known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
        return path + ": cannot replace it: " + std::strerror(EPERM) + " (it is "
            + (flags & FS_IMMUTABLE_FL ? "immutable" : "append-only") + ")";
    return "";
}

std::string writable_dir(const std::string& path)
{
    struct stat st{};
    const standing s = at(path, st);
    switch (s) {
    case standing::descriptor: {
        const int flags = fcntl(*descriptor_named(path), F_GETFL);
        if (flags < 0)
            return path + ": " + std::strerror(errno);
        return (flags & O_ACCMODE) == O_RDONLY ? path + ": " + std::strerror(EBADF) : "";
    }
    case standing::fifo:
        if (std::string foreign = foreign_fifo(path, st); !foreign.empty())
            return foreign;
        [[fallthrough]];
    case standing::device:
        return access(path.c_str(), W_OK) == 0 ? "" : path + ": " + std::strerror(errno);
    default: // a file, a link, nothing: as write_file would find it
        break;
    }
    if (std::string refused = file_refused(path, s, st); !refused.empty())
        return refused;
    if (std::string fixed_file = unreplaceable(path); !fixed_file.empty())
        return fixed_file;
    const std::string dir = dir_of(path);
    if (stat(dir.c_str(), &st) != 0)
        return path + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return path + ": " + std::strerror(ENOTDIR);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return path + ": cannot write in " + dir + ": " + std::strerror(errno);
    return too_long(path);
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

namespace {

// The record saved into the store stands apart from the set of outputs: one
// that cannot be written keeps neither from the other. Its staged file in
// saving, or why it could not be made.
std::string stage_save(const options& opt, const view_source& source, std::string& saving)
{
    const std::string& dir = opt.out.save_dir;
    if (dir.empty() || !source.record)
        return "";
    const std::string name = dir + "/record.json";
    // "DIR/record.json: WHY": the staged file's error, said of the store.
    if (std::string why = stage_file(name, record_json(*source.record, *source.a), saving, STAGED_RECORD); !why.empty())
        return dir + ": cannot save the record: " + why.substr(name.size() + 2);
    return "";
}

// The staged record put into the store under a name of its own.
std::string put_saved_in_place(const options& opt, const view_source& source, const std::string& saving)
{
    if (saving.empty())
        return "";
    const stored saved = put_in_store(saving, opt.out.save_dir, *source.record);
    scratch::release(saving);
    if (saved.error.empty() && !opt.rounds.quiet)
        std::fprintf(stderr, "pipebench: saved %s\n", saved.path.c_str());
    return saved.error;
}

} // namespace

std::vector<std::string> write_views(const options& opt, const view_source& source)
{
    // Every file is made whole beside its name first; then all are renamed
    // together, with the signals that end a run held, so that a run stopped
    // here leaves either the last run's set or this one's, and says which.
    const int signal_before = scratch::caught_signal();
    std::vector<std::string> failed;
    std::vector<std::pair<std::string, std::string>> staged; // name, its staged file
    std::vector<std::pair<std::string, std::string>> streams; // FIFOs, devices, descriptors: name, text
    for (const view_file& f : opt.out.view_files)
        remove_staged_leftovers(dir_of(f.path));
    scratch::last_words("pipebench: stopped while the outputs were written: none was replaced\n");
    std::string saving;
    std::string save_failed = stage_save(opt, source, saving);
    for (const view_file& f : opt.out.view_files) {
        struct stat st{};
        const standing s = at(f.path, st);
        if (s != standing::file && s != standing::link && s != standing::nothing) {
            streams.emplace_back(f.path, f.form->render(source));
            continue;
        }
        if (in_device_tree(dir_of(f.path))) {
            failed.push_back(not_to_replace(f.path));
            continue;
        }
        std::string temp;
        if (std::string why = stage_file(f.path, f.form->render(source), temp); !why.empty())
        failed.push_back(std::move(why));
        else
            staged.emplace_back(f.path, temp);
    }
    // One that cannot be made keeps the last run's set whole.
    if (!failed.empty() && !staged.empty()) {
        for (const auto& [path, temp] : staged) {
            unlink(temp.c_str());
            scratch::release(temp);
        }
        failed.push_back("so none of the output files was replaced");
        staged.clear();
    }
    put_all_in_place(staged, failed, [&] {
        if (save_failed.empty())
            save_failed = put_saved_in_place(opt, source, saving);
    });
    if (!save_failed.empty())
        failed.push_back(std::move(save_failed));
    for (const auto& [path, text] : streams)
        if (std::string why = write_file(path, text); !why.empty())
        failed.push_back(std::move(why));
    view_source shown = source;
    shown.layout = {text_columns(STDOUT_FILENO), opt.out.verbose};
    if (std::string why = write_out(opt.out.form->render(shown)); !why.empty())
        failed.push_back(std::move(why));
    scratch::last_words("");
    if (signal_before == 0 && scratch::caught_signal() != 0 && !staged.empty())
        std::fprintf(stderr, "pipebench: %s came while the outputs were written: all %zu files were put in place first\n",
            sigabbrev_np(scratch::caught_signal()) ? ("SIG" + std::string(sigabbrev_np(scratch::caught_signal()))).c_str()
                                                    : "a signal",
            staged.size());
    return failed;
}

std::string outputs_clash(const options& opt)
{
    namespace fs = std::filesystem;
    // The same file by any spelling, existing or not: its directory (device
    // and inode) and its name; or its real path; or the same file under two
    // names (a hard link).
    const auto same = [](const std::string& a, const std::string& b) {
        const auto name_of = [](const std::string& path) {
            const std::size_t slash = path.rfind('/');
            return slash == std::string::npos ? path : path.substr(slash + 1);
        };
        struct stat da{};
        struct stat db{};
        if (!name_of(a).empty() && name_of(a) == name_of(b) && stat(dir_of(a).c_str(), &da) == 0
            && stat(dir_of(b).c_str(), &db) == 0 && da.st_dev == db.st_dev && da.st_ino == db.st_ino)
            return true;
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
    for (const view_file& f : opt.out.view_files)
        outputs.emplace_back(f.form->option, f.path);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (same(outputs[i].second, outputs[j].second))
                return outputs[i].first + " " + outputs[i].second + ": also the file of " + outputs[j].first;
        for (const auto* inputs : {&opt.compare.files, &opt.compare.other_files})
            for (const std::string& input : *inputs)
                if (same(outputs[i].second, input))
                    return outputs[i].first + " " + outputs[i].second + ": also a run to compare";
    }
    return "";
}

// The store a run saves into: a directory it may make files in.
std::string unwritable_store(const std::string& dir)
{
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0)
        return "--save " + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "--save " + dir + ": " + std::strerror(ENOTDIR);
    if (in_device_tree(dir))
        return "--save " + dir + ": under /dev or /proc";
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "--save " + dir + ": cannot write in it: " + std::strerror(errno);
    return "";
}

std::vector<std::string> unwritable_outputs(const options& opt)
{
    std::vector<std::string> failed;
    if (!opt.out.save_dir.empty())
        if (std::string why = unwritable_store(opt.out.save_dir); !why.empty())
            failed.push_back(std::move(why));
    for (const view_file& f : opt.out.view_files)
        if (std::string why = writable_dir(f.path); !why.empty())
        failed.push_back(std::move(why));
    return failed;
}

int write_views_whole(const options& opt, const view_source& source)
{
    scratch::catch_signals();
    const scratch::guard clean_up;
    const int written = errors(write_views(opt, source));
    if (const int sig = scratch::caught_signal())
        return 128 + sig;
    return written;
}
