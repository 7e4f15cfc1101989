#include "output.h"

#include "units.h"
#include "views.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// 0, or the errno of the first failure.
int write_all(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ENOSPC;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

} // namespace

std::string write_file(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    int error = write_all(fd, text);
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error ? path + ": write error: " + std::strerror(error) : "";
}

std::string write_out(const std::string& text)
{
    const int error = write_all(STDOUT_FILENO, text);
    return error ? std::string("write error: ") + std::strerror(error) : "";
}

std::string write_views(const options& opt, const std::string& json, const std::string& svg, const std::string& out)
{
    std::string failed;
    const auto keep_first = [&failed](const std::string& what) {
        if (failed.empty())
            failed = what;
    };
    if (!opt.json_file.empty())
        keep_first(write_file(opt.json_file, json));
    if (!opt.svg_file.empty())
        keep_first(write_file(opt.svg_file, svg));
    keep_first(write_out(out));
    return failed;
}

std::string print_views(const options& opt, const run_record& record, const analysis& a)
{
    const std::string out = opt.form == output_form::csv ? csv_view(record, a)
        : opt.form == output_form::markdown                ? markdown_view(record, a)
                                                           : table_view(record, a);
    return write_views(opt, json_view(record, a), svg_view(record, a), out);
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
