#include "cli/outputs.h"

#include "measure/scratch.h"
#include "model/units.h"

#include "write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// A device, a pipe or a terminal at the name (/dev/stdout, a process
// substitution): written where it is, since it is not a file to replace.
bool is_a_stream(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string write_in_place(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    int error = write_all(fd, text.data(), text.size());
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error ? path + ": write error: " + std::strerror(error) : "";
}

} // namespace

std::string write_file(const std::string& path, const std::string& text)
{
    if (is_a_stream(path))
        return write_in_place(path, text);
    // Written in full beside its name, then renamed over it: a failed write
    // leaves what was there, and a symlink at the name is replaced, not followed.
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

std::string writable_dir(const std::string& path)
{
    if (is_a_stream(path))
        return access(path.c_str(), W_OK) == 0 ? "" : path + ": " + std::strerror(errno);
    const std::string dir = dir_of(path);
    struct stat st{};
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

std::vector<std::string> write_views(const options& opt, const view_source& source)
{
    std::vector<std::string> failed;
    for (const view_file& f : opt.view_files)
        if (std::string why = write_file(f.path, f.form->render(source)); !why.empty())
            failed.push_back(std::move(why));
    if (std::string why = write_out(opt.form->render(source)); !why.empty())
        failed.push_back(std::move(why));
    return failed;
}

std::optional<std::string> outputs_clash(const options& opt)
{
    namespace fs = std::filesystem;
    // The same file by any spelling: its real path where it exists, or its
    // directory's real path and its name where it does not yet.
    const auto same = [](const std::string& a, const std::string& b) {
        std::error_code ea;
        std::error_code eb;
        return fs::weakly_canonical(a, ea) == fs::weakly_canonical(b, eb) && !ea && !eb;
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

progress_line::progress_line(bool quiet) : quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1) {}

void progress_line::show(const std::string& round, const std::string& contender, double left_s)
{
    if (quiet_)
        return;
    if (terminal_) {
        std::string line = "\r\033[Kpipebench: " + round + ": " + contender;
        if (left_s >= 0)
            line += ", about " + fixed(left_s, 0) + " s left";
        std::fputs(line.c_str(), stderr);
        shown_ = true;
    } else if (round != last_round_) {
        std::fprintf(stderr, "pipebench: %s\n", round.c_str());
    }
    last_round_ = round;
}

void progress_line::clear()
{
    if (shown_)
        std::fputs("\r\033[K", stderr);
    shown_ = false;
}
