/*
 * Drives a run from start to end: measure copies the plan's contenders into the record, puts them
 * through the checker, runs the warm-up and counted rounds, and writes down why it stopped. Its
 * lambdas share state by reference: which contenders have failed, whether a signal came, the
 * slowest pipeline so far and how long the last round took. A contender once marked failed stays
 * out for the rest of the run, so the values it leaves are those of the first counted rounds. With
 * automatic rounds, what has been gathered is judged before another round starts.
 */
#include "rounds.h"

#include "check_words.h"
#include "figures.h"
#include "stats.h"
#include "units.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <map>

// sigabbrev_np leaves out the SIG prefix and gives null for a number it has no name for, so 999
// becomes "signal 999".
std::string signal_name(int sig)
{
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Only the difference of two readings means anything; setting the system's time does not move this
// clock.
double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The order matters: a deadline passed or a set-up that failed explains a silent checker, so both
// are looked at before its output. measure compares the result with VERDICT_EXACT as a whole
// string, so error text returned from here counts as not exact.
std::string check_verdict(const pipeline_result& r)
{
    if (r.timed_out_after_s > 0)
        return "timed out after " + fixed(r.timed_out_after_s, 0) + " s";
    if (!r.setup_failure.empty())
        return "cannot set up the carrier: " + r.setup_failure;
    std::string said = r.out;
    // Line ends go before the comparison with VERDICT_EXACT; an answer of nothing but line ends
    // counts as none.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    if (said.empty())
        return r.errors.empty() ? "no answer from the checker" : excerpt(r.errors);
    return excerpt(said);
}

void measure(const plan& p, runner& run, const options& opt, run_record& record, const progress_fn& progress,
    const clock_fn& now)
{
    // Taken before the check, so the time limit of automatic rounds covers the check and the
    // warm-up too.
    const double began = now();
    record.contenders = contender_infos(p);
    record.sweep_points = p.sweep_points;
    const std::size_t n = p.contenders.size();
    std::vector<bool> failed(n, false);
    // Marks and records in one step. The check below sets failed directly instead, since its
    // verdict already stands in record.checks.
    const auto fail = [&](std::size_t i, const std::string& when, const std::string& why, bool timed_out) {
        failed[i] = true;
        record.fail(i, when, why, timed_out);
    };

    // How long a pipeline may take: as asked, else ten times the slowest seen
    // so far (at least MIN_TIMEOUT_S), and CHECK_TIMEOUT_S until one is seen.
    double slowest_s = 0;
    // Asked for anew before each run, since slowest_s grows: a slowest of 4 s gives max(60, 40) =
    // 60 s, one of 9 s gives 90 s.
    const auto timeout = [&] {
        if (opt.timeout_s > 0)
            return opt.timeout_s;
        return slowest_s > 0 ? std::max(MIN_TIMEOUT_S, 10 * slowest_s) : CHECK_TIMEOUT_S;
    };
    bool stopped = false;
    const auto run_one = [&](const contender& c, runner::stage s) {
        std::vector<pipeline_result> results = run.run(c, s, timeout());
        // After a signal even finished pipelines are dropped. The empty list stands for no result,
        // so callers test stopped before they read it.
        if (run.stop_signal() != 0) {
            stopped = true;
            return std::vector<pipeline_result>{};
        }
        // Failed pipelines do not count, or one that hung until its deadline would stretch the
        // deadline of those after it.
        for (const pipeline_result& r : results)
            if (r.ok())
                slowest_s = std::max(slowest_s, r.wall_s);
        return results;
    };

    // The check is the first warm-up round: each carrier into the checker.
    if (opt.check) {
        for (std::size_t i = 0; i < n && !stopped; ++i) {
            const contender& c = p.contenders[i];
            // Without a checker there is nothing to verify: the contender gets no entry in
            // record.checks and stays in the rounds.
            if (c.checkers.empty())
                continue;
            progress("check", c.id.label, -1);
            const std::vector<pipeline_result> results = run_one(c, runner::stage::check);
            if (stopped)
                break;
            // Copies run at once share one verdict: the first that is not exact speaks for the
            // contender.
            std::string verdict = VERDICT_EXACT;
            for (const pipeline_result& r : results) {
                if (const std::string v = check_verdict(r); v != VERDICT_EXACT) {
                    verdict = v;
                    break;
                }
            }
            record.checks.push_back({i, c.id.label, verdict, verdict == VERDICT_EXACT});
            // What it carries is not the stream: its times would measure something else.
            if (verdict != VERDICT_EXACT)
                failed[i] = true;
        }
    }

    // Seconds the last full round took, warm-ups included; negative until one has finished, which
    // progress passes on as unknown.
    double round_s = -1;
    bool uncounted_noted = false;
    // One round over every contender, starting at a different one each time.
    const auto one_round = [&](std::size_t first, bool counted, const std::string& name, int left) {
        const double round_began = now();
        // Held back until the round is complete: a signal halfway returns without a single value
        // of this round in the record.
        std::map<std::size_t, round_values> done;
        for (std::size_t step = 0; step < n; ++step) {
            // With three contenders and first = 1 the order is 1, 2, 0.
            const std::size_t i = (first + step) % n;
            if (failed[i])
                continue;
            const contender& c = p.contenders[i];
            // left includes the round under way, so the estimate is in whole rounds: 3 left at 20
            // s each says 60 s throughout the round.
            progress(name, c.id.label, round_s < 0 || left < 0 ? -1 : round_s * left);
            const std::vector<pipeline_result> results = run_one(c, runner::stage::measure);
            // A round cut short is not counted: its contenders would not match.
            if (stopped)
                return;
            if (c.counts_bytes && !uncounted_noted
                && std::any_of(results.begin(), results.end(),
                    [](const pipeline_result& x) { return x.ok() && x.reader_bytes < 0; })) {
                uncounted_noted = true;
                record.notes.push_back("the bytes a reader read cannot be counted here (no /proc/PID/io): the counted"
                                       " rounds are not checked for the whole stream");
            }
            round_values values = figures_of(c, results);
            if (!values.failure.empty())
                fail(i, name, values.failure,
                    std::any_of(results.begin(), results.end(), [](const pipeline_result& x) { return x.timed_out_after_s > 0; }));
            else
                done[i] = std::move(values);
        }
        round_s = now() - round_began;
        if (!counted || done.empty())
            return;
        // Reached only if some contender finished, so a round in which all failed does not count.
        ++record.rounds;
        for (const auto& [i, values] : done)
            for (std::size_t k = 0; k < values.values.size(); ++k)
                record.add(i, p.contenders[i].figures[k].what, p.contenders[i].figures[k].who, values.values[k]);
        // A ratio needs both sides from the same round.
        for (const comparison_plan& cmp : p.comparisons) {
            const auto subject = done.find(cmp.subject);
            const auto baseline = done.find(cmp.baseline);
            if (subject == done.end() || baseline == done.end())
                continue;
            // A baseline time of zero or less gives no ratio, which keeps the division defined.
            const double under = baseline->second.of(p.contenders[cmp.baseline], cmp.basis);
            if (under > 0)
                record.add_ratio(cmp.subject, cmp.baseline, cmp.basis,
                    subject->second.of(p.contenders[cmp.subject], cmp.basis) / under);
        }
    };

    // The check stands for one warm-up round: a warm-up of 2 leaves one more round with the check
    // and two without it.
    const int warmups = std::max(0, opt.warmup - (opt.check ? 1 : 0));
    for (int w = 0; w < warmups && !stopped; ++w)
        one_round(static_cast<std::size_t>(w), false, "warm-up " + std::to_string(w + 1), -1);

    record.warmup = opt.warmup;
    for (int r = 0;; ++r) {
        const int total = opt.rounds_auto ? 0 : opt.rounds;
        // A signal is looked at first, as it can come in the check, the warm-up or the last round
        // asked for, and the record should then say interrupted.
        if (stopped) {
            record.ended_by = "interrupted by " + signal_name(run.stop_signal());
            break;
        }
        if (std::find(failed.begin(), failed.end(), false) == failed.end()) {
            record.ended_by = "every contender failed";
            break;
        }
        if (!opt.rounds_auto && r == total) {
            record.ended_by = std::to_string(total) + (total == 1 ? " round" : " rounds") + ", as asked";
            break;
        }
        if (opt.rounds_auto) {
            // The first comparison's, or in a matrix each cell's that still runs: the widest.
            std::vector<std::vector<double>> targets;
            if (p.each_contender_precise) {
                for (std::size_t i = 0; i < n; ++i)
                    if (!failed[i] && !p.contenders[i].figures.empty())
                        if (const figure* f = record.find(i, p.contenders[i].figures.front().what))
                            targets.push_back(f->values);
            } else {
                targets.push_back(auto_target(record));
            }
            double widest = 0;
            // Both need all the targets: one without an interval makes known false, and then
            // precise cannot hold, however narrow the others are.
            bool known = !targets.empty();
            bool precise = known;
            for (const std::vector<double>& values : targets) {
                const auto w = relative_half_width(summarize(values));
                known = known && w;
                widest = std::max(widest, w.value_or(0));
                precise = precise && w && precise_enough(values, opt.precision_percent);
            }
            const std::string after = " after " + std::to_string(r) + " rounds";
            if (known && precise) {
                record.ended_by = "precision: +-" + fixed(widest, 1) + "%" + after;
                break;
            }
            // Time ends a run only once it has counted something.
            if (r > 0 && now() - began >= opt.max_time_s) {
                // Three ways to miss the precision: too few rounds to be judged at all, narrow
                // enough overall but turned down by precise_enough, or simply still too wide.
                const std::string reached = known ? "+-" + fixed(widest, 1) + "%" : "too few rounds for an interval";
                record.ended_by = "time: " + fixed(opt.max_time_s, 0) + " s passed" + after + "; +-"
                    + fixed(opt.precision_percent, 1) + "% not reached ("
                    + (static_cast<std::size_t>(r) < MIN_ROUNDS_TO_STOP
                            ? reached + "; it is judged after " + std::to_string(MIN_ROUNDS_TO_STOP) + " rounds"
                            : known && widest <= opt.precision_percent
                            ? reached + " over all the rounds, but not yet over their first quarter"
                            : reached)
                    + ")";
                break;
            }
        }
        // The rotation goes on where the warm-up left it: after two warm-ups the first counted
        // round starts at contender 2, modulo their number.
        one_round(static_cast<std::size_t>(warmups + r), true,
            "round " + std::to_string(r + 1) + (total ? " of " + std::to_string(total) : ""), total ? total - r : -1);
    }
}

// Reads the record, not the plan: with nothing recorded yet the answer is empty, which has no
// interval, so the rounds go on.
std::vector<double> auto_target(const run_record& record)
{
    if (!record.comparisons.empty())
        return record.comparisons.front().values;
    if (!record.figures.empty())
        return record.figures.front().values;
    return {};
}
