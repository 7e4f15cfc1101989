#pragma once

#include "measure/plan.h"
#include "measure/runner.h"
#include "measure/stop_rule.h"
#include "model/record.h"

#include <functional>
#include <string>
#include <vector>

// The rounds: the check (unless --no-check), the warm-up and the counted rounds,
// each contender once a round in an order rotated from round to round, so that
// a drift of the machine falls on all of them alike, until the stop rule ends
// them. Everything measured goes into the run record; a contender that fails is
// marked and left out from then on, and the others go on.

// How many rounds and how long each pipeline may take, as the command line said.
struct round_rule {
    int rounds = 6; // the fewest that give an interval
    bool rounds_auto = false; // until the first comparison's interval is within +-precision, or max_time
    double precision_percent = 3;
    double max_time_s = 300;
    int warmup = 1;
    double timeout_s = 0; // each pipeline's deadline; 0: from the check round
    bool check = true;
    // --order abba: each slot twice a round, the second time in the reverse order.
    bool mirrored = false;
};

// What the rounds tell the person waiting, as each contender starts: the stage,
// the round, the contender and the seconds left (from the last round's time).
struct progress_step {
    enum class stage { check, warmup, counted } what = stage::counted;
    int round = 0;         // from 1; 0 for the check
    int total = 0;         // the counted rounds asked; 0 under --rounds auto
    std::string contender; // its label
    double left_s = -1;    // negative: unknown
    std::string name() const; // "check", "warm-up 1", "round 3 of 12", "round 37"
};
using progress_fn = std::function<void(const progress_step& step)>;

// Seconds from some fixed start: the steady clock, or a fake one in the tests.
using clock_fn = std::function<double()>;
double steady_seconds();

// A pipeline's deadline before any has been timed, and the least one after.
inline constexpr double CHECK_TIMEOUT_S = 600;
inline constexpr double MIN_TIMEOUT_S = 60;
// A run whose rounds will take longer says so before they start.
inline constexpr double LONG_RUN_S = 300;

// How long a pipeline may take: as asked, else ten times the slowest seen so
// far (at least MIN_TIMEOUT_S), and CHECK_TIMEOUT_S until one is seen.
class deadline_policy {
public:
    explicit deadline_policy(double asked_s) : asked_s_(asked_s) {}
    double next_s() const;
    void saw(const std::vector<pipeline_result>& results);

private:
    double asked_s_;
    double slowest_s_ = 0;
};

// The stop rule a round rule asks for.
stop_rule stop_rule_of(const round_rule& rule);

void measure(const plan& p, runner& run, const round_rule& rule, run_record& record, const progress_fn& progress,
    const clock_fn& now = steady_seconds);

// "ok, exact" from a checker's answer, or what was wrong.
std::string check_verdict(const pipeline_result& r);

// What a check's verdict means: exact, a stream that was not the block stream,
// a check past its deadline, or one that could not run.
check_outcome outcome_of(const pipeline_result& r, const std::string& verdict);
