/*
 * Runs writers and readers joined by a carrier and turns each such copy into a pipeline_result
 * with its times, costs and byte counts. run and run_at_once both go through run_local, which
 * flattens the contenders into one list of copies, runs them under a single deadline and slices
 * the results apart again. run_copies connects the carriers, starts the writers, then the readers,
 * and collects them, either in turn or through wait_in_company. Each writer and reader comes from
 * start and must be handed to finish once, which reads its report and reaps it. They share one
 * errors file, which take_errors empties after a batch.
 */
#include "measure/process_runner.h"

#include "measure/plan.h"
#include "measure/process.h"
#include "measure/children.h"
#include "measure/deadline.h"
#include "measure/interruption.h"
#include "measure/scratch.h"

#include "write_all.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace {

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

} // namespace

// Runs body under the deadline. A std::exception from it becomes n results that carry its message
// as their set-up failure, so the deadline is disarmed on that path too and the caller still finds
// one result for each copy.
std::vector<pipeline_result> run_bounded(
    double timeout_s, std::size_t n, const std::function<std::vector<pipeline_result>()>& body, bool& late)
{
    std::vector<pipeline_result> results;
    scratch::arm_deadline(timeout_s);
    try {
        results = body();
    } catch (const std::exception& e) {
        results.assign(n, pipeline_result{});
        for (pipeline_result& r : results)
            r.setup_failure = e.what();
    }
    late = scratch::disarm_deadline();
    return results;
}

process_runner::process_runner(const helpers& programs, const std::string& scratch_dir)
    : launch_(programs.launch), scratch_dir_(scratch_dir)
{
    // Opened for both reading and writing, because start_up_reads uses it as a program's input and
    // its output at once.
    null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_ < 0)
        fail("open /dev/null");
    // Several processes write here at the same time; O_APPEND puts each write at the current end,
    // also after take_errors has cut the file to nothing.
    errors_ = scratch::unnamed_file(scratch_dir, O_APPEND);
}

process_runner::~process_runner()
{
    close(null_);
    close(errors_);
}

// Runs the side through launch, whose report goes to descriptor 3: the "3" in argv must match the
// place of report.write in the list below. A negative errors means the shared errors file.
process_runner::started process_runner::start(const side& s, int in, int out, int errors) const
{
    pipe_ends report;
    std::vector<std::string> argv{launch_, s.cpu, "3"};
    argv.insert(argv.end(), s.argv.begin(), s.argv.end());
    const pid_t pid = scratch::spawn(argv, {in, out, errors < 0 ? errors_ : errors, report.write});
    const int fd = report.read;
    // Takes the read end away from report, whose destructor would close it; finish closes it
    // instead. The write end does close here, so that the report ends when the child's side of it
    // is closed.
    report.read = -1;
    return {pid, fd};
}

cost process_runner::finish(const started& child) const
{
    // Read to its end before the child is reaped, so a child still writing its report is never
    // waited for with nobody reading.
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
    // The first four numbers are enough. "1500000 20000 3000 4096" gives 1.5 s user, 0.02 s
    // system, a peak of 3000, 4096 bytes read and an elapsed time of -1 for unknown. With fewer,
    // the cost keeps its defaults and the exit status is not recorded.
    if (fields >= 4) {
        c.user_s = static_cast<double>(user_us) / 1e6;
        c.system_s = static_cast<double>(system_us) / 1e6;
        c.peak_kib = static_cast<double>(peak);
        c.read_bytes = read;
        c.elapsed_s = fields == 6 && elapsed_us >= 0 ? static_cast<double>(elapsed_us) / 1e6 : -1;
        c.status = exit_status(status);
    }
    return c;
}

// Results are kept by argv alone, so the same command on another processor reuses the first
// measurement.
process_runner::start_up process_runner::start_up_reads(const side& s)
{
    std::string key;
    // The NUL after each argument keeps {"ab", "c"} and {"a", "bc"} apart; no argument can contain
    // one itself.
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
        // An unreadable count is remembered as well, so the program is not tried again on the next
        // call.
        if (read < 0)
            return start_ups_[key] = {-1, 0};
        // Reads of 5000, 5100 and 5040 bytes give a least of 5000 and a spread of 100.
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
    // The children share this file's offset and their writes leave it at the end, so reading
    // starts with a rewind.
    lseek(errors, 0, SEEK_SET);
    std::string text = read_all(errors, MOST_SAID);
    // Emptied so that the next batch does not report these messages again.
    if (ftruncate(errors, 0) != 0)
        fail("ftruncate");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<pipeline_result> process_runner::run(const contender& c, stage s, double timeout_s)
{
    return run_local({&c}, s, timeout_s).front();
}

// Expects at least as many readers (checkers in the check stage) as writers in each contender,
// since they are paired by index. The contenders must outlive the call, because the copies point
// to their carriers.
std::vector<std::vector<pipeline_result>> process_runner::run_local(
    const std::vector<const contender*>& cs, stage s, double timeout_s)
{
    std::vector<pipeline> copies;
    std::vector<std::size_t> firsts; // each contender's first copy
    std::vector<start_up> before_stream;
    bool elsewhere = false;
    for (const contender* c : cs) {
        elsewhere = elsewhere || c->through.elsewhere;
        const std::vector<side>& readers = s == stage::check ? c->checkers : c->readers;
        firsts.push_back(copies.size());
        for (std::size_t i = 0; i < c->writers.size(); ++i) {
            copies.push_back({c->writers[i], readers[i], &c->through});
            // What each reader reads before the stream, measured once, outside the rounds.
            before_stream.push_back(
                s == stage::measure && c->counts_bytes && !elsewhere ? start_up_reads(readers[i]) : start_up{-1, 0});
        }
    }
    // A closing entry, so that each contender's end is the next one's start: with 2 and 3 writers
    // firsts is 0, 2, 5, and the slices are [0, 2) and [2, 5).
    firsts.push_back(copies.size());
    bool late = false;
    std::vector<pipeline_result> results = run_bounded(timeout_s, copies.size(), [&] {
        // Thrown inside the body, so that it comes back as a set-up failure of every copy instead
        // of leaving this function.
        if (elsewhere)
            throw std::runtime_error("a stream between two other hosts runs through the runner for cells");
        const scratch::one_group together;
        return run_copies(copies, cs.size() > 1 && s == stage::measure);
    }, late);
    // One deadline covers the whole batch, so passing it marks every copy, including those that
    // had already ended.
    if (late)
        for (pipeline_result& r : results)
            r.timed_out_after_s = timeout_s;
    for (std::size_t i = 0; i < before_stream.size() && i < results.size(); ++i) {
        // Leaves what the reader took from the stream: 1005000 bytes read with a least of 5000
        // gives 1000000, uncertain by the spread. Where either count is unknown, both fields stay
        // as they were.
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

std::vector<std::vector<pipeline_result>> process_runner::run_at_once(
    const std::vector<const contender*>& cs, stage s, double timeout_s)
{
    return run_local(cs, s, timeout_s);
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
            // Includes copy i itself, whose carrier may already be connected when making its
            // output pipe fails.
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
        // The writer has its own copy by now. Were this one kept, the reader of a pipe would never
        // see its end, even after the writer had gone.
        close(f.through.writer_fd);
        f.through.writer_fd = -1;
    }
    // Each reader starts once its first byte waits (or the stream is written
    // whole), so that no carrier's set-up, such as a connection, is timed.
    for (std::size_t i = 0; i < copies.size(); ++i) {
        in_flight& f = flights[i];
        if (copies[i].through->written_first) {
            f.result.writer = finish(f.writer);
            // Tells end_flight that this writer has already been finished and must not be reaped
            // twice.
            f.writer.pid = -1;
            f.result.write_s = seconds_between(f.began, clock::now());
            // The stream was written whole, so the reader has to be set back to its first byte.
            if (lseek(f.through.reader_fd, 0, SEEK_SET) != 0)
                fail("lseek");
        } else {
            wait_for_first_byte(f.through.reader_fd);
        }
        f.reader = start(copies[i].reader, f.through.reader_fd, f.out->write);
        close(f.through.reader_fd);
        f.through.reader_fd = -1;
        // Leaves the reader's side as the only holder, so that reading its output comes to an end
        // when it exits.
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
            // Drained before end_flight waits for the reader, which could otherwise block on a
            // full pipe and never exit.
            f.result.out = read_all(f.out->read, MOST_SAID);
            end_flight(f);
        }
        results.push_back(std::move(f.result));
    }
    // The readers named before have been reaped and their pids may be reused, so an empty list
    // replaces them.
    if (told_)
        told_({});
    // The file does not tell who wrote what, so every copy gets the whole text.
    const std::string errors = take_errors();
    for (pipeline_result& r : results)
        r.errors = errors;
    return results;
}

// Waits for both sides and then the carrier, so wall_s runs from the writer's start until the
// carrier too is done. The flight's output must have been read to its end before this.
void process_runner::end_flight(in_flight& f) const
{
    f.result.reader = finish(f.reader);
    if (f.writer.pid >= 0)
        f.result.writer = finish(f.writer);
    const int carried = disconnect(f.through);
    f.result.wall_s = seconds_between(f.began, std::chrono::steady_clock::now());
    // The same form as a shell's status: a carrier ended by signal 9 gives 137.
    f.result.carrier_status = WIFEXITED(carried) ? WEXITSTATUS(carried) : 128 + WTERMSIG(carried);
}

// Unlike run_copies, this does not wait for the first byte, which would hold up the polling of the
// other copies. began is not set either: the result of such a run is thrown away, its wall time
// with it.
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
        // Rebuilt on each pass, because an uncounted run that ends is replaced by one with a new
        // pipe. Slot i stands for the timed copy until that has ended, then for its company, if it
        // has one. While left is above 0 the list cannot be empty.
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
            // A hang-up counts as well as data: it is how a reader that exits without output shows
            // here.
            if (fds[k].revents == 0)
                continue;
            const std::size_t i = whose[k];
            in_flight& f = ended[i] ? *company[i] : flights[i];
            const ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got > 0) {
                // The size is tested before a whole chunk is added, so out can pass MOST_SAID by
                // up to 4095 bytes. Later output is still read, but dropped, so that the reader
                // does not block.
                if (!ended[i] && f.result.out.size() < MOST_SAID)
                    f.result.out.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            end_flight(f);
            if (!ended[i]) {
                ended[i] = true;
                --left;
            }
            // Only after end_flight, since f may refer to this very object. With copies A and B,
            // A's end leaves left at 1 and starts A again; B's end brings left to 0, starts
            // nothing, and the loop stops.
            company[i].reset();
            if (left > 0 && !copies[i].through->written_first)
                company[i] = start_company(copies[i]);
        }
    }
    // The last timed copy has ended: the company goes, and is waited for.
    for (std::unique_ptr<in_flight>& f : company) {
        if (!f)
            continue;
        // Both are signalled before either is waited for, since finish blocks until its child is
        // done. The pids are real ones from start_company: a written_first copy, whose writer pid
        // is -1, gets no company, and kill with -1 would signal every process it may.
        kill(f->writer.pid, SIGTERM);
        kill(f->reader.pid, SIGTERM);
        finish(f->reader);
        finish(f->writer);
        disconnect(f->through);
    }
}
