#pragma once

#include "measure/carriers.h"
#include "measure/plan.h"
#include "measure/process.h"
#include "measure/programs.h"
#include "measure/runner.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

// What is kept of a side's output or errors: a report is one line, and what
// floods is said by its start.
inline constexpr std::size_t MOST_SAID = 1 << 20;

// What body gives for n pipelines, every child it starts in one process
// group, all stopped after timeout_s; what it throws (a fork, a pipe or a poll
// refused, or a signal) fails all n with its reason, and the run goes on or
// ends as a signal says. late: the deadline stopped them.
std::vector<pipeline_result> run_bounded(
    double timeout_s, std::size_t n, const std::function<std::vector<pipeline_result>()>& body, bool& late);

// Running a measured pipeline: each side started pinned through the launcher,
// the carrier between them, the reader started only once the first byte waits,
// the wall time taken and each side's cost read back.

// writer | carrier | reader.
struct pipeline {
    side writer;
    side reader;
    const carrier* through;
};

// The running context: the launcher, /dev/null, and a file that collects the
// children's standard error.
class process_runner : public runner {
public:
    process_runner(const helpers& programs, const std::string& scratch_dir);
    ~process_runner() override;
    process_runner(const process_runner&) = delete;
    process_runner& operator=(const process_runner&) = delete;

    std::vector<pipeline_result> run(const contender& c, stage s, double timeout_s) override;
    int stop_signal() const override;

    // Told the launchers of the readers running, once all have started, and
    // none once they have ended: where a progress line reads the bytes read,
    // away from the clocks. Not told of a link between hosts.
    using readers_fn = std::function<void(const std::vector<pid_t>& launchers)>;
    void watch_readers(readers_fn told) { told_ = std::move(told); }

    // writer | carrier | reader, as many copies as given, all at once; in
    // company, each that ends first runs again, uncounted, until all have.
    std::vector<pipeline_result> run_copies(const std::vector<pipeline>& copies, bool in_company = false) const;

    // One side started through the launcher, pinned, its cost to come on report.
    // errors: where its standard error goes (-1: the runner's file).
    struct started {
        pid_t pid;
        int report;
    };
    started start(const side& s, int in, int out, int errors = -1) const;
    // Reaps it: what it cost, its status among them.
    cost finish(const started& child) const;
    // What came to errors (-1: the runner's file) since it was last taken; the
    // file is emptied.
    std::string take_errors(int from = -1) const;

    // Local contenders at once (the duet): their copies together.
    std::vector<std::vector<pipeline_result>> run_at_once(
        const std::vector<const contender*>& cs, stage s, double timeout_s) override;

private:
    // Local contenders' copies all at once: a result list each.
    std::vector<std::vector<pipeline_result>> run_local(
        const std::vector<const contender*>& cs, stage s, double timeout_s);
    // A copy in company: started, and started again while another runs.
    struct in_flight {
        connection through;
        started writer{-1, -1};
        started reader{-1, -1};
        std::chrono::steady_clock::time_point began;
        pipeline_result result;
        std::unique_ptr<pipe_ends> out;
    };
    void end_flight(in_flight& f) const;
    std::unique_ptr<in_flight> start_company(const pipeline& copy) const;
    void wait_in_company(const std::vector<pipeline>& copies, std::vector<in_flight>& flights) const;

    // What a reader reads before its first read of the stream (the loader's,
    // a sanitizer's), least seen and spread; -1 where it cannot be told.
    struct start_up {
        long long least;
        long long spread;
    };
    start_up start_up_reads(const side& s);

    std::string launch_;
    std::string scratch_dir_;
    int null_ = -1;
    int errors_ = -1;
    std::map<std::string, start_up> start_ups_;
    readers_fn told_;
};
