#include "analysis/run_analysis.h"

#include "model/units.h"

#include <algorithm>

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

void note_noise(analysis& a, const std::string& name, const summary& s, noise_count& count)
{
    if (const auto width = relative_half_width(s); width && *width > NOISY_PERCENT) {
        ++count.wide;
        if (*width > count.widest) {
            count.widest = *width;
            count.widest_name = name;
        }
    }
    count.drifted += s.drift || s.serial.found;
    count.far += !s.outliers.empty();
    if (const auto width = relative_half_width(s); width && *width > NOISY_PERCENT)
        a.noise.push_back(name + ": the 95% interval of the median is +-" + fixed(*width, 0) + "% wide");
    if (s.drift)
        a.noise.push_back(name + ": rounds " + std::to_string(s.drift->first + 1) + "-" + std::to_string(s.drift->last + 1)
            + " drifted to " + fixed(s.drift->ratio, 2) + "x the level of the others (kept): the machine changed"
                                                          " during the run");
    if (s.serial.found && !s.drift)
        a.noise.push_back(name + ": its rounds drifted, each close to the one before (lag-one correlation "
            + fixed(s.serial.correlation, 2) + "; the second half at " + fixed(s.serial.halves_ratio, 2)
            + "x the first): its interval is of this run's level while it drifted");
    if (!s.outliers.empty())
        a.noise.push_back(name + ": round" + (s.outliers.size() > 1 ? "s " : " ") + rounds_list(s.outliers)
            + " far from the others (over 3 deviations of the rounds' spread), kept");
}

// What the run did not already do that would narrow its intervals.
std::string advice(const run_record& record)
{
    std::vector<std::string> steps;
    // A matrix's sides run on its hosts, out of reach of --cpus.
    if (record.processors_used == 0 && record.hosts.empty())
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

std::string verdict_for_unit(verdict v, const std::string& unit)
{
    return verdict_words(v, unit != "s");
}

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
            note_noise(a, f.name, s, count);
        }
    }
    for (const comparison_series& c : record.comparisons) {
        const summary s = summarize(c.values, rounds_kind_of(record));
        const int d = decimals("ratio", uncertainty(s));
        a.comparisons.push_back({&c, s, judge(s), s.ci ? decimals_apart_from_one("ratio", d, s.ci->low, s.ci->high) : d});
        note_noise(a, c.subject_name + " / " + c.baseline_name, s, count);
    }
    a.intervals = std::string(record.rounds_auto ? "each 95% interval is a confidence sequence, valid at"
                                                   " whatever round --rounds auto stopped; it "
                                                 : "each 95% interval ")
        + "holds the median of this run's rounds: this run's level, on this machine, in these minutes; a run at"
          " another time can read outside it, as the machine drifts between runs: to tell a change, "
        + (record.hosts.empty() ? "measure both in one run (--baseline, --pair) or compare several runs a side"
                                : "compare several matrices a side");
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

std::string comparison_line(const comparison_summary& c)
{
    std::string line = c.series->subject_name + " took " + fixed(c.s.median, c.decimals) + "x the time of "
        + c.series->baseline_name;
    if (c.s.ci)
        line += " (95% CI " + fixed(c.s.ci->low, c.decimals) + "-" + fixed(c.s.ci->high, c.decimals) + ")";
    return line + ": " + verdict_words(c.v);
}
