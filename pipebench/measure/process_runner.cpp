#include "measure/process_runner.h"

#include "measure/plan.h"
#include "measure/process.h"
#include "measure/scratch.h"

#include "write_all.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <csignal>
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

// What is kept of a side's output or errors: a report is one line, and what
// floods is said by its start.
constexpr std::size_t MOST_SAID = 1 << 20;

// A line to a host's standard input; a host gone already fails its side, as said later.
void give(int fd, const std::string& line)
{
    write_all(fd, line.data(), line.size());
}

} // namespace

process_runner::process_runner(const helpers& programs, const std::string& scratch_dir)
    : launch_(programs.launch), scratch_dir_(scratch_dir)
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

process_runner::started process_runner::start(const side& s, int in, int out, int errors) const
{
    pipe_ends report;
    std::vector<std::string> argv{launch_, s.cpu, "3"};
    argv.insert(argv.end(), s.argv.begin(), s.argv.end());
    const pid_t pid = scratch::spawn(argv, {in, out, errors < 0 ? errors_ : errors, report.write});
    const int fd = report.read;
    report.read = -1;
    return {pid, fd};
}

cost process_runner::finish(const started& child) const
{
    const std::string line = read_all(child.report, 4096);
    close(child.report);
    const int status = scratch::reap(child.pid);
    cost c;
    long long user_us = 0;
    long long system_us = 0;
    long peak = 0;
    long long read = -1;
    long long written = -1;
    long long elapsed_us = -1;
    const int fields
        = std::sscanf(line.c_str(), "%lld %lld %ld %lld %lld %lld", &user_us, &system_us, &peak, &read, &written, &elapsed_us);
    if (fields >= 4) {
        c.user_s = static_cast<double>(user_us) / 1e6;
        c.system_s = static_cast<double>(system_us) / 1e6;
        c.peak_kib = static_cast<double>(peak);
        c.read_bytes = read;
        c.elapsed_s = fields == 6 && elapsed_us >= 0 ? static_cast<double>(elapsed_us) / 1e6 : -1;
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

std::string process_runner::take_errors(int from) const
{
    const int errors = from < 0 ? errors_ : from;
    lseek(errors, 0, SEEK_SET);
    std::string text = read_all(errors, MOST_SAID);
    if (ftruncate(errors, 0) != 0)
        fail("ftruncate");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<pipeline_result> process_runner::run(const contender& c, stage s, double timeout_s)
{
    if (c.through.link) {
        std::vector<pipeline_result> results(1);
        scratch::arm_deadline(timeout_s);
        try {
            const scratch::one_group together;
            results = {run_link(*c.through.link, s)};
        } catch (const std::exception& e) {
            results[0].setup_failure = e.what();
        }
        if (scratch::disarm_deadline())
            results[0].timed_out_after_s = timeout_s;
        return results;
    }
    return run_local({&c}, s, timeout_s).front();
}

std::vector<std::vector<pipeline_result>> process_runner::run_local(
    const std::vector<const contender*>& cs, stage s, double timeout_s)
{
    std::vector<pipeline> copies;
    std::vector<std::size_t> firsts; // each contender's first copy
    std::vector<start_up> before_stream;
    for (const contender* c : cs) {
        const std::vector<side>& readers = s == stage::check ? c->checkers : c->readers;
        firsts.push_back(copies.size());
        for (std::size_t i = 0; i < c->writers.size(); ++i) {
            copies.push_back({c->writers[i], readers[i], &c->through});
            // What each reader reads before the stream, measured once, outside the rounds.
            before_stream.push_back(s == stage::measure && c->counts_bytes ? start_up_reads(readers[i]) : start_up{-1, 0});
        }
    }
    firsts.push_back(copies.size());
    std::vector<pipeline_result> results;
    scratch::arm_deadline(timeout_s);
    try {
        const scratch::one_group together;
        results = run_copies(copies, cs.size() > 1 && s == stage::measure);
    } catch (const std::exception& e) {
        // A fork, a pipe or a poll refused, or a signal: these pipelines
        // failed, and the run goes on or ends as the signal says.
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
    std::vector<std::vector<pipeline_result>> each;
    for (std::size_t k = 0; k + 1 < firsts.size(); ++k)
        each.emplace_back(results.begin() + static_cast<std::ptrdiff_t>(firsts[k]),
            results.begin() + static_cast<std::ptrdiff_t>(firsts[k + 1]));
    return each;
}

pipeline_result process_runner::run_link(const host_link& link, stage s) const
{
    return run_links({&link}, s).front();
}

std::vector<pipeline_result> process_runner::run_links(const std::vector<const host_link*>& links, stage s) const
{
    using clock = std::chrono::steady_clock;
    // A cell's two hosts: each one's standard input takes the secret, then
    // stays open until both ends are done, or one failed.
    struct flight {
        std::string secret;
        pipe_ends to_receiver;
        pipe_ends to_sender;
        pipe_ends out;
        pipe_ends sender_out;
        started receiver{-1, -1};
        started sender{-1, -1};
        int errors = -1; // its own, so that one cell's lines are not another's
        clock::time_point began;
        std::string said;
        bool receiver_done = false;
        bool sender_done = true; // until it starts
        bool has_port = false;   // the receiver's first line has come
        bool no_port = false;    // and was not a port
        pipeline_result result;
        void stop_both()
        {
            to_receiver.close_write();
            to_sender.close_write();
        }
    };
    std::vector<std::unique_ptr<flight>> flights;
    struct closer {
        std::vector<std::unique_ptr<flight>>& all;
        ~closer()
        {
            for (const auto& f : all)
                if (f->errors >= 0)
                    close(f->errors);
        }
    } close_errors{flights};
    for (const host_link* link : links) {
        auto f = std::make_unique<flight>();
        f->secret = cell_secret() + "\n";
        f->errors = links.size() == 1 ? -1 : scratch::unnamed_file(scratch_dir_, O_APPEND);
        f->began = clock::now();
        f->receiver = start({s == stage::check ? link->checker : link->receiver}, f->to_receiver.read, f->out.write,
            f->errors);
        f->to_receiver.close_read();
        give(f->to_receiver.write, f->secret);
        f->out.close_write();
        flights.push_back(std::move(f));
    }
    char chunk[4096];
    // Each receiver's first line is its port, then its sender starts; without
    // one it has failed, and says why. Read as they come: a host that does not
    // answer holds up none of the others.
    const auto take_port = [&](std::size_t k) {
        flight& f = *flights[k];
        const std::size_t newline = f.said.find('\n');
        if (newline == std::string::npos)
            return;
        unsigned port = 0;
        const std::string line = f.said.substr(0, newline);
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port);
        if (error != std::errc{} || end != line.data() + line.size() || port == 0 || port > 65535)
            port = 0;
        f.said.erase(0, newline + 1);
        f.has_port = true;
        f.result.login_s = seconds_between(f.began, clock::now());
        if (port == 0) {
            f.no_port = true;
            f.stop_both();
            return;
        }
        f.sender = start({links[k]->sender(port)}, f.to_sender.read, f.sender_out.write, f.errors);
        f.sender_out.close_write();
        f.sender_done = false;
        f.to_sender.close_read();
        give(f.to_sender.write, f.secret);
    };
    // Wait for all; in a cell, one side that fails ends the other through its
    // standard input.
    std::vector<pollfd> watch(2 * flights.size());
    for (;;) {
        bool waiting = false;
        for (std::size_t k = 0; k < flights.size(); ++k) {
            const flight& f = *flights[k];
            watch[2 * k] = {f.receiver_done ? -1 : f.out.read, POLLIN, 0};
            watch[2 * k + 1] = {f.sender_done ? -1 : f.sender.report, POLLIN, 0};
            waiting = waiting || !f.receiver_done || !f.sender_done;
        }
        if (!waiting)
            break;
        if (poll(watch.data(), watch.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (std::size_t k = 0; k < flights.size(); ++k) {
            flight& f = *flights[k];
            if (!f.receiver_done && watch[2 * k].revents) {
                const ssize_t n = read(f.out.read, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n > 0) {
                    f.said.append(chunk, std::min(static_cast<std::size_t>(n), MOST_SAID - std::min(MOST_SAID, f.said.size())));
                    if (!f.has_port)
                        take_port(k);
                    continue;
                }
                f.receiver_done = true;
                f.result.reader = finish(f.receiver);
                if (!f.has_port || f.no_port) {
                    f.stop_both();
                    if (f.result.reader.status == 0)
                        f.result.reader.status = 1;
                } else if (f.result.reader.status != 0) {
                    f.stop_both();
                }
            }
            if (!f.sender_done && watch[2 * k + 1].revents) {
                f.sender_done = true;
                f.result.writer = finish(f.sender);
                f.result.link_info += read_all(f.sender_out.read, MOST_SAID);
                if (f.result.writer.status != 0)
                    f.stop_both();
            }
            if (f.receiver_done && f.sender_done && f.result.wall_s == 0 && f.has_port && !f.no_port) {
                f.stop_both();
                f.result.wall_s = seconds_between(f.began, clock::now());
            }
        }
    }
    std::vector<pipeline_result> results;
    const std::string shared = links.size() == 1 ? take_errors() : "";
    for (const auto& f : flights) {
        f->stop_both();
        // The receiver's lines on its connection follow the drain's report.
        for (std::size_t at = f->said.find(TCP_LINE_PREFIX); at != std::string::npos;
             at = f->said.find(TCP_LINE_PREFIX)) {
            const std::size_t end = f->said.find('\n', at);
            const std::size_t stop = end == std::string::npos ? f->said.size() : end + 1;
            f->result.link_info += f->said.substr(at, stop - at);
            f->said.erase(at, stop - at);
        }
        f->result.out = f->said;
        f->result.errors = f->errors < 0 ? shared : take_errors(f->errors);
        results.push_back(std::move(f->result));
    }
    return results;
}

std::vector<std::vector<pipeline_result>> process_runner::run_at_once(
    const std::vector<const contender*>& cs, stage s, double timeout_s)
{
    std::vector<const host_link*> links;
    for (const contender* c : cs)
        if (c->through.link)
            links.push_back(&*c->through.link);
    // Local contenders at once (the duet): their copies together.
    if (links.empty())
        return run_local(cs, s, timeout_s);
    if (links.size() != cs.size())
        return runner::run_at_once(cs, s, timeout_s);
    std::vector<pipeline_result> results;
    scratch::arm_deadline(timeout_s);
    try {
        const scratch::one_group together;
        results = run_links(links, s);
    } catch (const std::exception& e) {
        results.assign(links.size(), pipeline_result{});
        for (pipeline_result& r : results)
            r.setup_failure = e.what();
    }
    // The deadline stops the whole slot: a cell that had ended well before it is kept.
    if (scratch::disarm_deadline())
        for (pipeline_result& r : results)
            if (!r.ok() || r.wall_s == 0)
                r.timed_out_after_s = timeout_s;
    std::vector<std::vector<pipeline_result>> each;
    for (pipeline_result& r : results)
        each.push_back({std::move(r)});
    return each;
}

int process_runner::stop_signal() const
{
    return scratch::caught_signal();
}

std::vector<pipeline_result> process_runner::run_copies(const std::vector<pipeline>& copies, bool in_company) const
{
    using clock = std::chrono::steady_clock;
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
    if (in_company)
        wait_in_company(copies, flights);
    for (in_flight& f : flights) {
        if (!in_company) {
            f.result.out = read_all(f.out->read, MOST_SAID);
            end_flight(f);
        }
        results.push_back(std::move(f.result));
    }
    if (told_)
        told_({});
    const std::string errors = take_errors();
    for (pipeline_result& r : results)
        r.errors = errors;
    return results;
}

void process_runner::end_flight(in_flight& f) const
{
    f.result.reader = finish(f.reader);
    if (f.writer.pid >= 0)
        f.result.writer = finish(f.writer);
    const int carried = disconnect(f.through);
    f.result.wall_s = seconds_between(f.began, std::chrono::steady_clock::now());
    f.result.carrier_status = WIFEXITED(carried) ? WEXITSTATUS(carried) : 128 + WTERMSIG(carried);
}

std::unique_ptr<process_runner::in_flight> process_runner::start_company(const pipeline& copy) const
{
    auto f = std::make_unique<in_flight>();
    f->through = copy.through->connect(errors_);
    f->out = std::make_unique<pipe_ends>();
    f->writer = start(copy.writer, null_, f->through.writer_fd);
    close(f->through.writer_fd);
    f->through.writer_fd = -1;
    f->reader = start(copy.reader, f->through.reader_fd, f->out->write);
    close(f->through.reader_fd);
    f->through.reader_fd = -1;
    f->out->close_write();
    return f;
}

void process_runner::wait_in_company(const std::vector<pipeline>& copies, std::vector<in_flight>& flights) const
{
    // A copy that ends first runs again, uncounted, until the last timed one
    // has ended: every timed copy shares the machine with the same load to its
    // end. One left alone for its last seconds would run faster there, and
    // the ratio of two times would shrink toward 1. Not for a carrier whose
    // stream is written whole first: its writer is timed on its own.
    const std::size_t n = flights.size();
    std::vector<std::unique_ptr<in_flight>> company(n);
    std::vector<bool> ended(n, false);
    std::size_t left = n;
    char chunk[4096];
    while (left > 0) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> whose;
        for (std::size_t i = 0; i < n; ++i) {
            in_flight* f = ended[i] ? company[i].get() : &flights[i];
            if (f) {
                fds.push_back({f->out->read, POLLIN, 0});
                whose.push_back(i);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            const std::size_t i = whose[k];
            in_flight& f = ended[i] ? *company[i] : flights[i];
            const ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got > 0) {
                if (!ended[i] && f.result.out.size() < MOST_SAID)
                    f.result.out.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            end_flight(f);
            if (!ended[i]) {
                ended[i] = true;
                --left;
            }
            company[i].reset();
            if (left > 0 && !copies[i].through->written_first)
                company[i] = start_company(copies[i]);
        }
    }
    // The last timed copy has ended: the company goes, and is waited for.
    for (std::unique_ptr<in_flight>& f : company) {
        if (!f)
            continue;
        kill(f->writer.pid, SIGTERM);
        kill(f->reader.pid, SIGTERM);
        finish(f->reader);
        finish(f->writer);
        disconnect(f->through);
    }
}
