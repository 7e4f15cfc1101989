#pragma once

#include "measure/plan.h"
#include "measure/rounds.h"
#include "model/record.h"

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The progress on standard error. On a terminal one line that updates in
// place: the stage, the contender, the rate its readers read at (sampled four
// times a second from /proc, by a thread of its own that touches nothing the
// rounds time), the precision reached under --rounds auto, and the time left
// from the rounds so far. Elsewhere a plain line per stage. A run that will
// take longer than LONG_RUN_S says so before its first counted round, on a
// terminal or not.

// Under --rounds auto, the widest of the intervals the stop rule watches so
// far (as the confidence sequences it judges), in percent of their medians;
// none until one has an end.
std::optional<double> precision_reached(const plan& p, const run_record& record);

class progress_line {
public:
    // rule: the rounds asked, for the time left; none for a stage with no rounds.
    // now: the clock the time left is told by (a fake one in the tests).
    explicit progress_line(bool quiet, const round_rule& rule = {}, clock_fn now = steady_seconds);
    ~progress_line();
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // A stage with no rounds: "asking: every host".
    void show(const std::string& stage, const std::string& what);
    // A contender starting in the rounds; reached: the precision the watched
    // interval has reached under --rounds auto, in percent.
    void show(const progress_step& step, std::optional<double> reached = std::nullopt);
    // The launchers of the readers now running; none once they have ended.
    void readers(const std::vector<pid_t>& launchers);
    void clear();
    // The caller has said how long the run will take: no notice of its own.
    void told_how_long();

    // Whether it draws on a terminal: only then are readers sampled.
    bool live() const { return terminal_ && !quiet_; }

private:
    void draw();      // with mutex_ held
    void sample();    // the thread's loop
    double left_s(double now) const;

    bool quiet_;
    bool terminal_;
    round_rule rule_;
    clock_fn now_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread sampler_;
    bool ending_ = false;
    bool shown_ = false;
    std::string last_stage_;
    // What the line says.
    std::string stage_;
    std::string contender_;
    std::optional<double> reached_;
    std::optional<double> rate_; // bytes a second
    // The time left: when the rounds began, and each counted round.
    double first_step_ = -1;
    int passes_before_ = 0; // the check and warm-ups seen
    std::string last_pass_;
    double counted_began_ = -1;
    double round_began_ = -1;
    int round_ = 0;
    int total_ = 0;
    bool told_long_ = false;
    // The readers and what they had read.
    std::vector<pid_t> launchers_;
    std::vector<std::pair<double, long long>> samples_; // time, bytes read by all
};
