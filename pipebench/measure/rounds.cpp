/*
 * Runs a measurement from the first check to the last counted round and writes what it finds into
 * the run record. measure builds one rounds object, which holds what lasts from round to round:
 * the failed contenders, the stop flag, the deadline and the last round's length. A round hands
 * slots, groups of contenders that run together, to the runner, turns the results into figures,
 * and records those figures only once the whole round is through. A signal seen by the runner ends
 * the loop, while a failed contender is skipped from then on.
 */
#include "measure/rounds.h"

#include "check_words.h"
#include "measure/figures.h"
#include "measure/process.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

std::string progress_step::name() const
{
    switch (what) {
    case stage::check: return "check";
    case stage::warmup: return "warm-up " + std::to_string(round);
    case stage::counted: break;
    }
    return "round " + std::to_string(round) + (total ? " of " + std::to_string(total) : "");
}

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The order of the tests matters: a pipeline that ran out of time or never got its carrier is
// reported as such, whatever it printed. The line end is stripped because callers compare the
// answer with VERDICT_EXACT as a whole string. Where the checker printed nothing, its error text
// speaks instead.
std::string check_verdict(const pipeline_result& r)
{
    if (r.timed_out_after_s > 0)
        return "timed out after " + fixed(r.timed_out_after_s, 0) + " s";
    if (!r.setup_failure.empty())
        return "cannot set up the carrier: " + r.setup_failure;
    std::string said = r.out;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    if (said.empty())
        return r.errors.empty() ? "no answer from the checker" : excerpt(r.errors);
    return excerpt(said);
}

double deadline_policy::next_s() const
{
    if (asked_s_ > 0)
        return asked_s_;
    // If the slowest pipeline took 3 s, ten times that is 30 s and the floor of 60 s applies; at
    // 20 s the deadline is 200 s.
    return slowest_s_ > 0 ? std::max(MIN_TIMEOUT_S, 10 * slowest_s_) : CHECK_TIMEOUT_S;
}

// Only results that count as ok can lengthen the deadline, so a failed pipeline leaves it as it
// was.
void deadline_policy::saw(const std::vector<pipeline_result>& results)
{
    for (const pipeline_result& r : results)
        if (r.ok())
            slowest_s_ = std::max(slowest_s_, r.wall_s);
}

// rfind from position 0 matches only a prefix, so whatever follows the checker's fixed words does
// not matter. Other text, such as a set-up failure or an error message, becomes failed and says
// nothing about the stream.
check_outcome outcome_of(const pipeline_result& r, const std::string& verdict)
{
    if (verdict == VERDICT_EXACT)
        return check_outcome::exact;
    if (r.timed_out_after_s > 0)
        return check_outcome::timed_out;
    // Only the checker's own verdicts say the stream was other than the block stream.
    if (verdict.rfind(VERDICT_DIFFERS_AT, 0) == 0 || verdict.rfind(VERDICT_WRONG_LENGTH, 0) == 0)
        return check_outcome::not_exact;
    return check_outcome::failed;
}

stop_rule stop_rule_of(const round_rule& rule)
{
    return {rule.rounds_auto, rule.rounds, rule.precision_percent, rule.max_time_s};
}

namespace {

// The state the rounds share: which contenders are left, whether a signal
// stopped them, and how long a pipeline may take.
class rounds {
public:
    rounds(const plan& p, runner& run, run_record& record, const progress_fn& progress, const clock_fn& now,
        double timeout_s, bool mirrored)
        : p_(p), run_(run), record_(record), progress_(progress), now_(now), deadline_(timeout_s), mirrored_(mirrored),
          failed_(p.contenders.size(), false), slots_(slots_of(p))
    {
    }

    bool stopped() const { return stopped_; }
    const std::vector<bool>& failed() const { return failed_; }
    bool all_failed() const { return std::find(failed_.begin(), failed_.end(), false) == failed_.end(); }

    // The stream once through every carrier into its checker: what it carries
    // that is not the stream leaves the contender out.
    void check()
    {
        for (const std::vector<std::size_t>& slot : slots_) {
            if (stopped_)
                break;
            std::vector<std::size_t> checked;
            for (const std::size_t i : slot)
                if (!p_.contenders[i].checkers.empty())
                    checked.push_back(i);
            if (checked.empty())
                continue;
            progress_({progress_step::stage::check, 0, 0, slot_label(checked), -1});
            const std::vector<std::vector<pipeline_result>> slot_results = run_slot(checked, runner::stage::check, p_.contenders);
            // A stopped slot comes back as an empty list, so indexing it by k below would read
            // past its end.
            if (stopped_)
                break;
            for (std::size_t k = 0; k < checked.size(); ++k) {
                const std::size_t i = checked[k];
                const contender& c = p_.contenders[i];
                std::string verdict = VERDICT_EXACT;
                check_outcome outcome = check_outcome::exact;
                // The first copy whose verdict is not exact speaks for the contender: one bad copy
                // among several is enough to leave it out.
                for (const pipeline_result& r : slot_results[k]) {
                    if (const std::string v = check_verdict(r); v != VERDICT_EXACT) {
                        verdict = v;
                        outcome = outcome_of(r, v);
                        break;
                    }
                }
                record_.checks.push_back({i, c.id.label, verdict, outcome});
                if (verdict != VERDICT_EXACT)
                    failed_[i] = true;
            }
        }
    }

    // One round over every contender left, starting at first; a counted one
    // goes into the record, with the ratios of the comparisons whose both
    // sides ran in it. left: rounds to go, for the time left (negative: unknown).
    // Mirrored (or a duet), the round runs its slots twice, the second time in
    // the reverse order (A B B A), so that a drift that runs straight through
    // the round falls on every contender alike; a duet exchanges the two
    // processors the second time. Each value of the round is then the
    // geometric mean of a contender's two.
    void round(std::size_t first, progress_step where, int left)
    {
        const bool counted = where.what == progress_step::stage::counted;
        const double began = now_();
        const std::size_t n = slots_.size();
        // With three slots and first at 1 the order is 1, 2, 0; the next round, with first at 2,
        // runs 2, 0, 1.
        std::vector<std::size_t> order;
        for (std::size_t step = 0; step < n; ++step)
            order.push_back((first + step) % n);
        const bool twice = mirrored_ || !p_.exchanged.empty();
        std::map<std::size_t, round_values> done;
        std::map<std::size_t, round_values> again;
        if (!run_pass(order, where, left, p_.contenders, done))
            return;
        // The same order backwards: 1, 2, 0 is followed by 0, 2, 1. The exchanged placement is
        // indexed by the same contender numbers as the plain one, so the two passes can be
        // matched. A signal in either pass returns before anything is counted.
        if (twice && !run_pass({order.rbegin(), order.rend()}, where, left,
                         p_.exchanged.empty() ? p_.contenders : p_.exchanged, again))
            return;
        // A contender that ran well in the first pass and failed in the second still has its first
        // values in done. They are dropped here, so that half a round is not counted for it.
        for (auto it = done.begin(); it != done.end();) {
            if (failed_[it->first]) {
                it = done.erase(it);
                continue;
            }
            if (const auto second = again.find(it->first); second != again.end())
                it->second = geometric_mean(it->second, second->second);
            ++it;
        }
        // The length covers both passes, and only a complete round replaces it. run_pass
        // multiplies it by the rounds to go: 20 s with 5 to go is shown as 100 s left.
        round_s_ = now_() - began;
        if (counted && !done.empty())
            count(done);
    }

private:
    // Values 4 and 9 give the square root of 36, which is 6. Where either value is zero or
    // negative the plain mean is taken, so 0 and 9 give 4.5. Values of a that have no partner in b
    // stay as they are.
    static round_values geometric_mean(const round_values& a, const round_values& b)
    {
        round_values both = a;
        for (std::size_t k = 0; k < both.values.size() && k < b.values.size(); ++k)
            both.values[k] = a.values[k] > 0 && b.values[k] > 0 ? std::sqrt(a.values[k] * b.values[k])
                                                                : (a.values[k] + b.values[k]) / 2;
        return both;
    }

    // The slots in this order, each contender left as placed in cs; false
    // when a signal cut the round short (it is not counted: its contenders
    // would not match).
    bool run_pass(const std::vector<std::size_t>& order, progress_step where, int left, const std::vector<contender>& cs,
        std::map<std::size_t, round_values>& done)
    {
        const std::string name = where.name();
        for (const std::size_t slot : order) {
            // The slot is filtered anew each time, so a contender that failed earlier, even in the
            // first pass of this round, is not started again.
            std::vector<std::size_t> left_in;
            for (const std::size_t i : slots_[slot])
                if (!failed_[i])
                    left_in.push_back(i);
            if (left_in.empty())
                continue;
            where.contender = slot_label(left_in);
            where.left_s = round_s_ < 0 || left < 0 ? -1 : round_s_ * left;
            progress_(where);
            const std::vector<std::vector<pipeline_result>> slot_results = run_slot(left_in, runner::stage::measure, cs);
            if (stopped_)
                return false;
            for (std::size_t k = 0; k < left_in.size(); ++k) {
                const std::size_t i = left_in[k];
                const contender& c = cs[i];
                const std::vector<pipeline_result>& results = slot_results[k];
                note_uncounted_bytes(c, results);
                round_values values = figures_of(c, results);
                if (!values.failure.empty()) {
                    failed_[i] = true;
                    record_.fail(i, name, values.failure,
                        std::any_of(results.begin(), results.end(), [](const pipeline_result& x) { return x.timed_out_after_s > 0; }));
                } else {
                    done[i] = std::move(values);
                }
            }
        }
        return true;
    }

    // The contenders of a slot at once: a result list each.
    std::vector<std::vector<pipeline_result>> run_slot(
        const std::vector<std::size_t>& slot, runner::stage s, const std::vector<contender>& placed)
    {
        std::vector<std::vector<pipeline_result>> results;
        // The deadline is asked for afresh at each slot, since the results of an earlier one may
        // have raised it.
        if (slot.size() == 1) {
            results.push_back(run_.run(placed[slot.front()], s, deadline_.next_s()));
        } else {
            std::vector<const contender*> cs;
            for (const std::size_t i : slot)
                cs.push_back(&placed[i]);
            results = run_.run_at_once(cs, s, deadline_.next_s());
        }
        // run_at_once may end early on a signal and return fewer lists than contenders. Taking any
        // mismatch as a stop keeps each list matched by position to its contender.
        if (run_.stop_signal() != 0 || results.size() != slot.size()) {
            stopped_ = true;
            return {};
        }
        for (const std::vector<pipeline_result>& each : results)
            deadline_.saw(each);
        return results;
    }

    std::string slot_label(const std::vector<std::size_t>& slot) const
    {
        const std::string& first = p_.contenders[slot.front()].id.label;
        return slot.size() == 1 ? first : first + " and " + std::to_string(slot.size() - 1) + " more at once";
    }

    // Said once in a run, at the first ok result whose reader_bytes is negative; contenders that
    // do not count bytes do not set it off.
    void note_uncounted_bytes(const contender& c, const std::vector<pipeline_result>& results)
    {
        if (!c.counts_bytes || uncounted_noted_
            || std::none_of(results.begin(), results.end(),
                [](const pipeline_result& x) { return x.ok() && x.reader_bytes < 0; }))
            return;
        uncounted_noted_ = true;
        record_.notes.push_back("the bytes a reader read cannot be counted here (no /proc/PID/io): the counted"
                                " rounds are not checked for the whole stream");
    }

    // Takes the values of one complete round. They are matched to the contender's figures by
    // position, so both must be in the same order.
    void count(const std::map<std::size_t, round_values>& done)
    {
        ++record_.rounds;
        for (const auto& [i, values] : done)
            for (std::size_t k = 0; k < values.values.size(); ++k)
                record_.add(i, p_.contenders[i].figures[k].what, p_.contenders[i].figures[k].who, values.values[k]);
        // A ratio needs both sides from the same round.
        for (const comparison_plan& cmp : p_.comparisons) {
            const auto subject = done.find(cmp.subject);
            const auto baseline = done.find(cmp.baseline);
            if (subject == done.end() || baseline == done.end())
                continue;
            // The ratio is subject over baseline: 12 against 8 adds 1.5. A baseline value of zero
            // or less adds no ratio for this round.
            const double under = baseline->second.of(p_.contenders[cmp.baseline], cmp.basis);
            if (under > 0)
                record_.add_ratio(cmp.subject, cmp.baseline, cmp.basis,
                    subject->second.of(p_.contenders[cmp.subject], cmp.basis) / under);
        }
    }

    const plan& p_;
    runner& run_;
    run_record& record_;
    const progress_fn& progress_;
    const clock_fn& now_;
    deadline_policy deadline_;
    bool mirrored_;
    std::vector<bool> failed_;
    std::vector<std::vector<std::size_t>> slots_;
    bool stopped_ = false;
    bool uncounted_noted_ = false;
    // Negative until a round has completed, which makes the time left unknown.
    double round_s_ = -1;
};

} // namespace

void measure(const plan& p, runner& run, const round_rule& rule, run_record& record, const progress_fn& progress,
    const clock_fn& now)
{
    const double began = now();
    record.kind = p.kind;
    record.contenders = contender_infos(p);
    record.sweep_points = p.sweep_points;
    record.baseline_contender = p.baseline;
    rounds r(p, run, record, progress, now, rule.timeout_s, rule.mirrored);

    // The check is the first warm-up round.
    if (rule.check)
        r.check();
    // With the check on, a warmup of 3 leaves 2 rounds to run here, and a warmup of 1 or 0 leaves
    // none.
    const int warmups = std::max(0, rule.warmup - (rule.check ? 1 : 0));
    for (int w = 0; w < warmups && !r.stopped(); ++w)
        r.round(static_cast<std::size_t>(w), {progress_step::stage::warmup, w + 1, 0, "", -1}, -1);

    record.warmup = rule.warmup;
    const stop_rule stop = stop_rule_of(rule);
    const int total = rule.rounds_auto ? 0 : rule.rounds;
    // The ends are tested before each round, so a signal or the loss of every contender during the
    // check or the warm-up leaves no counted round. The signal comes first, so an interrupted run
    // is reported as such even if every contender has failed too.
    for (int counted = 0;; ++counted) {
        if (r.stopped()) {
            record.ended_by = "interrupted by " + signal_name(run.stop_signal());
            break;
        }
        if (r.all_failed()) {
            record.ended_by = "every contender failed";
            break;
        }
        if (auto why = stop.ended_by(p, record, r.failed(), counted, now() - began)) {
            record.ended_by = std::move(*why);
            break;
        }
        // The starting slot carries on from the warm-ups: after 2 of them the counted rounds start
        // at 2, 3, 4, taken modulo the number of slots. The rounds to go include the one about to
        // start, so the first of 6 passes 6.
        r.round(static_cast<std::size_t>(warmups + counted), {progress_step::stage::counted, counted + 1, total, "", -1},
            total ? total - counted : -1);
    }
}
