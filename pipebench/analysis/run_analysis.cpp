#include "analysis/run_analysis.h"

#include "model/units.h"

#include <algorithm>
#include <cmath>

namespace {

std::string rounds_list(const std::vector<std::size_t>& rounds)
{
    std::string list;
    for (const std::size_t r : rounds)
        list += (list.empty() ? "" : ", ") + std::to_string(r + 1);
    return list;
}

// How many figures each kind of noise touched, for the brief.
struct noise_count {
    std::size_t wide = 0;
    double widest = 0;
    std::string widest_name;
    std::size_t drifted = 0;
    std::size_t far = 0;
};


// How a series drifted, if it did: a level that moved over some rounds, a
// steady climb or fall, or rounds each close to the one before. One line a
// series, the first of these that holds.
enum class drift_kind { none, shift, trend, serial };

// The lag-one test passes independent rounds 1 time in 100, which suits the
// choice of an interval; said as drift beside the other two tests, it takes a
// correlation that independent rounds pass 1 time in 1,000 (the normal's 3.09).
drift_kind drift_of(const summary& s)
{
    const double n = static_cast<double>(s.n);
    const bool serial = s.serial.found && s.serial.correlation + 1 / n > 3.09 / std::sqrt(n);
    return s.drift ? drift_kind::shift : s.trend.found ? drift_kind::trend : serial ? drift_kind::serial : drift_kind::none;
}

// How far a series moved, as a log, in the way the drift found in s moved.
double moved(const std::vector<double>& values, const summary& s)
{
    if (s.drift)
        return moved_over(values, s.drift->first, s.drift->last);
    const steady_trend t = s.trend.found ? s.trend : rank_trend(values);
    return t.ratio > 0 ? std::log(t.ratio) : 0;
}

// What moved, for a contender's time that drifted: the machine only where
// every other contender's time moved with it (the same way, by half as much
// or more), measured the same way over the same rounds; else the contender.
std::string cause_for_figure(const run_record& record, const figure& f, const summary& s)
{
    const double own = moved(f.values, s);
    std::size_t others = 0;
    std::size_t with_it = 0;
    std::vector<std::size_t> seen{f.contender};
    for (const figure& o : record.figures) {
        if (!info(o.what).is_time || std::find(seen.begin(), seen.end(), o.contender) != seen.end())
            continue;
        seen.push_back(o.contender);
        if (o.values.size() != f.values.size())
            continue;
        ++others;
        const double theirs = s.drift ? moved_over(o.values, s.drift->first, s.drift->last) : moved(o.values, summarize(o.values));
        with_it += own != 0 && theirs / own >= 0.5;
    }
    const std::string name = f.contender < record.contenders.size() ? record.contenders[f.contender].label : "the contender";
    if (others == 0)
        return "the machine or " + name + " changed during the run (no other contender ran beside it to tell which)";
    if (with_it == others)
        return "the machine changed during the run (the other contenders moved with it)";
    return name + " itself changed during the run (the other contenders' rounds did not move with it)";
}

// A ratio of two times of the same round: the machine falls on both, so what
// moved is one of the two, the one whose own time moved further.
std::string cause_for_ratio(const run_record& record, const comparison_series& c, const summary& s)
{
    const std::string& subject = c.subject_name;
    const std::string& baseline = c.baseline_name;
    const figure* a = record.find(c.subject, c.basis);
    const figure* b = record.find(c.baseline, c.basis);
    const char* same_rounds = ", not the machine (both met it in the same rounds)";
    if (!a || !b || a->values.size() != c.values.size() || b->values.size() != c.values.size())
        return subject + " or " + baseline + " changed during the run" + same_rounds;
    const auto span = [&](const std::vector<double>& values) {
        return s.drift ? moved_over(values, s.drift->first, s.drift->last) : moved(values, summarize(values));
    };
    const bool subject_moved = std::fabs(span(a->values)) >= std::fabs(span(b->values));
    return (subject_moved ? subject : baseline) + " changed during the run" + same_rounds;
}

void note_noise(analysis& a, const std::string& name, const summary& s, const std::string& cause, noise_count& count)
{
    if (const auto width = relative_half_width(s); width && *width > NOISY_PERCENT) {
        ++count.wide;
        if (*width > count.widest) {
            count.widest = *width;
            count.widest_name = name;
        }
    }
    count.drifted += drift_of(s) != drift_kind::none;
    count.far += !s.outliers.empty();
    if (const auto width = relative_half_width(s); width && *width > NOISY_PERCENT)
        a.noise.push_back(name + ": the 95% interval of the median is +-" + fixed(*width, 0) + "% wide");
    switch (drift_of(s)) {
    case drift_kind::shift:
        a.noise.push_back(name + ": rounds " + std::to_string(s.drift->first + 1) + "-" + std::to_string(s.drift->last + 1)
            + " drifted to " + fixed(s.drift->ratio, 2) + "x the level of the others (kept): " + cause);
        break;
    case drift_kind::trend:
        a.noise.push_back(name + ": its rounds " + (s.trend.correlation > 0 ? "rose" : "fell")
            + " steadily through the run, to " + fixed(s.trend.ratio, 2)
            + "x at the last round against the first (rank correlation with the round " + fixed(s.trend.correlation, 2)
            + "), kept: " + cause);
        break;
    case drift_kind::serial:
        a.noise.push_back(name + ": its rounds drifted, each close to the one before (lag-one correlation "
            + fixed(s.serial.correlation, 2) + "; the second half at " + fixed(s.serial.halves_ratio, 2)
            + "x the first): its interval is of this run's level while it drifted; " + cause);
        break;
    case drift_kind::none: break;
    }
    if (!s.outliers.empty())
        a.noise.push_back(name + ": round" + (s.outliers.size() > 1 ? "s " : " ") + rounds_list(s.outliers)
            + " far from the others (over 3 deviations of the rounds' spread), kept");
}

// What the run did not already do that would narrow its intervals.
std::string advice(const run_record& record)
{
    std::vector<std::string> steps;
    // A matrix's sides run on its hosts, out of reach of --cpus.
    if (record.processors_used == 0 && record.kind != record_kind::matrix)
        steps.push_back("pin the sides (--cpus A,B)");
    else if (record.processors_used == 2)
        steps.push_back("try both sides on one processor (--cpus A)");
    if (!record.rounds_auto)
        steps.push_back("add rounds (--rounds auto)");
    else if (record.ended_by.rfind("time:", 0) == 0)
        steps.push_back("allow more time (--max-time)");
    steps.push_back("use a quieter machine");
    std::string text;
    for (std::size_t i = 0; i < steps.size(); ++i)
        text += (i == 0 ? "" : i + 1 == steps.size() ? " or " : ", ") + steps[i];
    return text;
}

} // namespace

analysis analyse(const run_record& record)
{
    analysis a;
    noise_count count;
    for (const figure& f : record.figures) {
        if (f.values.size() < MIN_ROUNDS_FOR_INTERVAL) {
            const std::string least = std::to_string(MIN_ROUNDS_FOR_INTERVAL);
            a.noise.push_back("fewer than " + least + " counted rounds give no 95% interval: use --rounds " + least
                + " or more, or --rounds auto");
            break;
        }
    }
    // Each contender's first time is its headline; the figures derived from it
    // share its noise and would only repeat it.
    std::vector<std::size_t> told;
    for (const figure& f : record.figures) {
        const summary s = summarize(f.values, rounds_kind_of(record));
        a.figures.push_back({&f, s, decimals(f.unit, uncertainty(s), s.median)});
        if (info(f.what).is_time && std::find(told.begin(), told.end(), f.contender) == told.end()) {
            told.push_back(f.contender);
            note_noise(a, f.name, s, drift_of(s) == drift_kind::none ? "" : cause_for_figure(record, f, s), count);
        }
    }
    for (const comparison_series& c : record.comparisons) {
        const summary s = summarize(c.values, ratio_kind_of(record));
        const int d = decimals("ratio", uncertainty(s));
        a.comparisons.push_back({&c, s, judge(s), s.ci ? decimals_apart_from_one("ratio", d, s.ci->low, s.ci->high) : d});
        note_noise(a, c.subject_name + " / " + c.baseline_name, s,
            drift_of(s) == drift_kind::none ? "" : cause_for_ratio(record, c, s), count);
    }
    a.intervals = std::string(record.rounds_auto ? "each 95% interval is a confidence sequence: at whatever round"
                                                   " --rounds auto stopped, it holds, 95 times in 100, "
                                                 : "each 95% interval holds, 95 times in 100, ")
        + "the level this run's rounds were drawn from: this machine's, in these minutes; a run at another time can"
          " read outside it, as the machine drifts between runs: to tell a change, "
        + (record.kind == record_kind::matrix ? "compare several matrices a side"
                                              : "measure both in one run (--baseline, --pair) or compare several runs a side");
    const bool wide = std::any_of(a.noise.begin(), a.noise.end(),
        [](const std::string& line) { return line.find("% wide") != std::string::npos; });
    if (wide)
        a.noise.push_back("to narrow the intervals: " + advice(record));

    // The brief: what kinds of noise, how many figures each, the widest.
    if (!a.noise.empty() && a.noise.front().rfind("fewer than ", 0) == 0)
        a.noise_brief.push_back(a.noise.front());
    const auto figures = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " figure" : " figures"); };
    if (count.wide)
        a.noise_brief.push_back(figures(count.wide) + " with a 95% interval wider than +-"
            + plain_number(NOISY_PERCENT) + "%, the widest +-" + fixed(count.widest, 0) + "% (" + count.widest_name
            + ")");
    if (count.drifted)
        a.noise_brief.push_back(figures(count.drifted) + " whose rounds drifted during the run");
    if (count.far)
        a.noise_brief.push_back(figures(count.far) + " with a round far from the others, kept");
    if (wide)
        a.noise_brief.push_back(a.noise.back());
    if (a.noise_brief.size() < a.noise.size())
        a.noise_brief.push_back("each of them: --verbose, and the JSON's noise");
    else
        a.noise_brief.clear();
    return a;
}

std::string headline_comparison(const run_record& record, const comparison_summary& c)
{
    const int d = c.decimals;
    const std::string ratio = fixed(c.s.median, d) + "x";
    if (!c.s.ci)
        return ratio + " its time (too few rounds for an interval)";
    const interval ci = *c.s.ci;
    // What more of the same run would give: rounds until the interval is
    // narrow, time where auto ran out of it.
    const bool out_of_time = record.ended_by.rfind("time:", 0) == 0 || record.ended_by.rfind("out of reach", 0) == 0;
    const std::string settle = !record.rounds_auto ? "--rounds auto would settle it"
        : out_of_time                             ? "more --max-time or a quieter machine would settle it"
                                                  : "a smaller --precision would settle it";
    if (c.v == verdict::no_difference)
        return "not told apart at this noise: " + ratio + ", " + interval_text(ci, d) + "; " + settle;
    std::string line = verdict_words(c.v) + ", " + ratio + " its time (95% CI " + interval_text(ci, d) + ")";
    if (ci.low > 0) {
        const double near = std::min(std::fabs(std::log(ci.low)), std::fabs(std::log(ci.high)));
        if (near < std::log(ci.high / ci.low) / 4)
            line += ", near the edge: a run at another time may read no difference; " + settle;
    }
    return line;
}

std::string comparison_line(const comparison_summary& c)
{
    std::string line = c.series->subject_name + " took " + fixed(c.s.median, c.decimals) + "x the time of "
        + c.series->baseline_name;
    if (c.s.ci)
        line += " (95% CI " + interval_text(*c.s.ci, c.decimals) + ")";
    return line + ": " + verdict_words(c.v);
}

const carrier_check* inexact_check(const run_record& record, std::size_t contender)
{
    for (const carrier_check& c : record.checks)
        if (c.contender == contender && c.outcome != check_outcome::exact)
            return &c;
    return nullptr;
}

std::string interval_text(const interval& ci, int decimals, double scale)
{
    return fixed(scale * ci.low, decimals) + "-" + fixed(scale * ci.high, decimals);
}
