#include "measure/process_runner.h"

#include "measure/plan.h"
#include "measure/process.h"
#include "measure/scratch.h"

#include "write_all.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Wait until the first byte of the stream is in fd, or its writer has gone.
void wait_for_first_byte(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR)
            fail("poll");
}

// A cell's secret: CELL_SECRET_DIGITS hex digits from the kernel's random source.
std::string cell_secret()
{
    unsigned char bytes[CELL_SECRET_DIGITS / 2];
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("getrandom");
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// A line to a host's standard input; a host gone already fails its side, as said later.
void give(int fd, const std::string& line)
{
    write_all(fd, line.data(), line.size());
}

} // namespace

process_runner::process_runner(const helpers& programs, const std::string& scratch_dir) : launch_(programs.launch)
{
    null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_ < 0)
        fail("open /dev/null");
    errors_ = scratch::unnamed_file(scratch_dir, O_APPEND);
}

process_runner::~process_runner()
{
    close(null_);
    close(errors_);
}

process_runner::started process_runner::start(const side& s, int in, int out) const
{
    pipe_ends report;
    std::vector<std::string> argv{launch_, s.cpu, "3"};
    argv.insert(argv.end(), s.argv.begin(), s.argv.end());
    const pid_t pid = scratch::spawn(argv, {in, out, errors_, report.write});
    const int fd = report.read;
    report.read = -1;
    return {pid, fd};
}

cost process_runner::finish(const started& child) const
{
    const std::string line = read_all(child.report);
    close(child.report);
    const int status = scratch::reap(child.pid);
    cost c;
    long long user_us = 0;
    long long system_us = 0;
    long peak = 0;
    long long read = -1;
    if (std::sscanf(line.c_str(), "%lld %lld %ld %lld", &user_us, &system_us, &peak, &read) == 4) {
        c.user_s = static_cast<double>(user_us) / 1e6;
        c.system_s = static_cast<double>(system_us) / 1e6;
        c.peak_kib = static_cast<double>(peak);
        c.read_bytes = read;
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return c;
}

process_runner::start_up process_runner::start_up_reads(const side& s)
{
    std::string key;
    for (const std::string& a : s.argv)
        key += a + '\0';
    if (const auto known = start_ups_.find(key); known != start_ups_.end())
        return known->second;
    // The same program on an empty input, a few times: what it reads before its
    // first read of the stream, and how much that varies.
    long long least = -1;
    long long most = -1;
    for (int i = 0; i < 3; ++i) {
        const long long read = finish(start(s, null_, null_)).read_bytes;
        if (read < 0)
            return start_ups_[key] = {-1, 0};
        least = least < 0 ? read : std::min(least, read);
        most = std::max(most, read);
    }
    long long spread = most - least;
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer's runtime reads /proc/self/maps before main, whose length
    // changes from run to run with the addresses in it.
    spread = std::max(spread, 4096LL);
#endif
    return start_ups_[key] = {least, spread};
}

std::string process_runner::take_errors() const
{
    lseek(errors_, 0, SEEK_SET);
    std::string text = read_all(errors_);
    if (ftruncate(errors_, 0) != 0)
        fail("ftruncate");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<pipeline_result> process_runner::run(const contender& c, stage s, double timeout_s)
{
    const std::vector<side>& readers = s == stage::check ? c.checkers : c.readers;
    std::vector<pipeline> copies;
    for (std::size_t i = 0; i < c.writers.size(); ++i)
        copies.push_back({c.writers[i], readers[i], &c.through});
    std::vector<pipeline_result> results;
    std::vector<start_up> before_stream;
    scratch::arm_deadline(timeout_s);
    try {
        if (c.through.link) {
            const scratch::one_group together;
            results = {run_link(*c.through.link, s)};
        } else {
        // What each reader reads before the stream, measured once, outside the rounds.
        if (s == stage::measure && c.counts_bytes)
            for (const side& r : readers)
                before_stream.push_back(start_up_reads(r));
        const scratch::one_group together;
        results = run_copies(copies);
        }
    } catch (const std::exception& e) {
        // A fork, a pipe or a poll refused, or a signal: this contender's
        // pipelines failed, and the run goes on or ends as the signal says.
        results.assign(copies.size(), pipeline_result{});
        for (pipeline_result& r : results)
            r.setup_failure = e.what();
    }
    if (scratch::disarm_deadline())
        for (pipeline_result& r : results)
            r.timed_out_after_s = timeout_s;
    for (std::size_t i = 0; i < before_stream.size() && i < results.size(); ++i) {
        if (before_stream[i].least >= 0 && results[i].reader.read_bytes >= 0) {
            results[i].reader_bytes = results[i].reader.read_bytes - before_stream[i].least;
            results[i].reader_bytes_spread = before_stream[i].spread;
        }
    }
    return results;
}

pipeline_result process_runner::run_link(const host_link& link, stage s) const
{
    using clock = std::chrono::steady_clock;
    pipeline_result result;
    // Each host's standard input: the secret, then open until both ends are
    // done, or one failed.
    const std::string secret = cell_secret() + "\n";
    pipe_ends to_receiver;
    pipe_ends to_sender;
    const auto stop_both = [&] {
        to_receiver.close_write();
        to_sender.close_write();
    };
    pipe_ends out;
    const auto began = clock::now();
    const started receiver = start({s == stage::check ? link.checker : link.receiver}, to_receiver.read, out.write);
    to_receiver.close_read();
    give(to_receiver.write, secret);
    out.close_write();
    std::string said;
    std::size_t newline = std::string::npos;
    char chunk[4096];
    // Its first line is the port; without one it has failed, and says why.
    while ((newline = said.find('\n')) == std::string::npos) {
        const ssize_t n = read(out.read, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        said.append(chunk, static_cast<std::size_t>(n));
    }
    unsigned port = 0;
    if (newline != std::string::npos) {
        const std::string line = said.substr(0, newline);
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port);
        if (error != std::errc{} || end != line.data() + line.size() || port == 0 || port > 65535)
            port = 0;
        said.erase(0, newline + 1);
    }
    if (port == 0) {
        stop_both();
        said += read_all(out.read);
        result.reader = finish(receiver);
        result.out = said;
        result.errors = take_errors();
        if (result.reader.status == 0)
            result.reader.status = 1;
        return result;
    }
    const started sender = start({link.sender(port)}, to_sender.read, null_);
    to_sender.close_read();
    give(to_sender.write, secret);
    // Wait for both; one that fails ends the other through its standard input.
    pollfd watch[2] = {{out.read, POLLIN, 0}, {sender.report, POLLIN, 0}};
    bool receiver_done = false;
    bool sender_done = false;
    while (!receiver_done || !sender_done) {
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (!receiver_done && watch[0].revents) {
            const ssize_t n = read(out.read, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0) {
                said.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            receiver_done = true;
            watch[0].fd = -1;
            result.reader = finish(receiver);
            if (result.reader.status != 0)
                stop_both();
        }
        if (!sender_done && watch[1].revents) {
            sender_done = true;
            watch[1].fd = -1;
            result.writer = finish(sender);
            if (result.writer.status != 0)
                stop_both();
        }
    }
    stop_both();
    result.wall_s = seconds_between(began, clock::now());
    result.out = said;
    result.errors = take_errors();
    return result;
}

int process_runner::stop_signal() const
{
    return scratch::caught_signal();
}

std::vector<pipeline_result> process_runner::run_copies(const std::vector<pipeline>& copies) const
{
    using clock = std::chrono::steady_clock;
    struct in_flight {
        connection through;
        started writer{-1, -1};
        started reader{-1, -1};
        clock::time_point began;
        pipeline_result result;
        std::unique_ptr<pipe_ends> out;
    };
    std::vector<in_flight> flights(copies.size());
    // Every copy's carrier first: one that cannot be set up fails the contender
    // before anything runs.
    for (std::size_t i = 0; i < copies.size(); ++i) {
        try {
            flights[i].through = copies[i].through->connect(errors_);
            flights[i].out = std::make_unique<pipe_ends>();
        } catch (const std::exception& e) {
            for (std::size_t j = 0; j <= i; ++j)
                disconnect(flights[j].through);
            std::vector<pipeline_result> failed(copies.size());
            for (pipeline_result& r : failed)
                r.setup_failure = e.what();
            return failed;
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        in_flight& f = flights[i];
        f.began = clock::now();
        f.writer = start(copies[i].writer, null_, f.through.writer_fd);
        close(f.through.writer_fd);
        f.through.writer_fd = -1;
    }
    // Each drain starts once its first byte waits (or the stream is written
    // whole), so that no carrier's set-up, such as a connection, is timed.
    for (std::size_t i = 0; i < copies.size(); ++i) {
        in_flight& f = flights[i];
        if (copies[i].through->written_first) {
            f.result.writer = finish(f.writer);
            f.writer.pid = -1;
            f.result.write_s = seconds_between(f.began, clock::now());
            if (lseek(f.through.reader_fd, 0, SEEK_SET) != 0)
                fail("lseek");
        } else {
            wait_for_first_byte(f.through.reader_fd);
        }
        f.reader = start(copies[i].reader, f.through.reader_fd, f.out->write);
        close(f.through.reader_fd);
        f.through.reader_fd = -1;
        f.out->close_write();
    }
    if (told_) {
        std::vector<pid_t> readers;
        for (const in_flight& f : flights)
            readers.push_back(f.reader.pid);
        told_(readers);
    }
    std::vector<pipeline_result> results;
    for (in_flight& f : flights) {
        f.result.out = read_all(f.out->read);
        f.result.reader = finish(f.reader);
        if (f.writer.pid >= 0)
            f.result.writer = finish(f.writer);
        const int carried = disconnect(f.through);
        f.result.wall_s = seconds_between(f.began, clock::now());
        f.result.carrier_status = WIFEXITED(carried) ? WEXITSTATUS(carried) : 128 + WTERMSIG(carried);
        results.push_back(std::move(f.result));
    }
    if (told_)
        told_({});
    const std::string errors = take_errors();
    for (pipeline_result& r : results)
        r.errors = errors;
    return results;
}
