/*
 * Turns a measured run into output text, and keeps a progress note on standard error meanwhile.
 * run_views renders all the requested views in memory, and write_views then sends them out, files
 * first and standard output last. A failure travels back as text, and one failed destination
 * doesn't keep the others from being written.
 */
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
            // Zero bytes written is reported as a full device, since retrying with the same count
            // could loop forever.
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
    // Some file systems report a failed write only at close, so its result counts, but an earlier
    // error from write_all wins.
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error ? path + ": write error: " + std::strerror(error) : "";
}

std::string write_out(const std::string& text)
{
    const int error = write_all(STDOUT_FILENO, text);
    return error ? std::string("write error: ") + std::strerror(error) : "";
}

std::vector<view_out> run_views(const options& opt, const run_record& record, const analysis& a)
{
    std::vector<view_out> views;
    if (!opt.json_file.empty())
        views.push_back({opt.json_file, record_json(record, a)});
    if (!opt.svg_file.empty())
        views.push_back({opt.svg_file, svg_view(record, a)});
    views.push_back({"", form_of(opt.form).render(run_document(record, a))});
    return views;
}

std::string write_views(const std::vector<view_out>& views)
{
    std::string failed;
    const auto keep_first = [&failed](const std::string& what) {
        if (failed.empty())
            failed = what;
    };
    for (const view_out& v : views)
        if (!v.path.empty())
            keep_first(write_file(v.path, v.text));
    for (const view_out& v : views)
        if (v.path.empty())
            keep_first(write_out(v.text));
    return failed;
}

progress_line::progress_line(bool quiet) : quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1) {}

void progress_line::show(const std::string& round, const std::string& contender, double left_s)
{
    if (quiet_)
        return;
    if (terminal_) {
        // The carriage return and erase sequence clear the old text first, so a shorter line
        // leaves no tail of a longer one.
        std::string line = "\r\033[Kpipebench: " + round + ": " + contender;
        if (left_s >= 0)
            line += ", about " + fixed(left_s, 0) + " s left";
        std::fputs(line.c_str(), stderr);
        shown_ = true;
    } else if (round != last_round_) {
        // Without a terminal the contender and the time left are dropped, and a line appears just
        // when the round's name changes.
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
