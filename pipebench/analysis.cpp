/*
 * Turns the raw rounds of a run record into summaries, verdicts and warnings about noise. analyse
 * walks the figures and then the comparisons, and note_noise adds a sentence for a wide interval
 * or for outlying rounds. The summaries point into the record instead of copying from it, so the
 * record must outlive the analysis and its lists must not be resized meanwhile. comparison_line
 * later words one comparison through those pointers.
 */
#include "analysis.h"

#include "units.h"

namespace {

// Rounds are stored from 0 and shown from 1: {0, 3} becomes "1, 4".
std::string rounds_list(const std::vector<std::size_t>& rounds)
{
    std::string list;
    for (const std::size_t r : rounds)
        list += (list.empty() ? "" : ", ") + std::to_string(r + 1);
    return list;
}

void note_noise(analysis& a, const std::string& name, const summary& s, const std::string& placement)
{
    if (const auto width = relative_half_width(s); width && *width > NOISY_PERCENT) {
        const std::string cure = placement.rfind("not pinned", 0) == 0
            ? "pin the sides (--cpus A,B), add rounds (--rounds auto) or use a quieter machine"
            : "try both sides on one processor (--cpus A), add rounds (--rounds auto) or use a quieter machine";
        a.noise.push_back(name + ": the 95% interval of the median is +-" + fixed(*width, 0) + "% wide: " + cure);
    }
    if (!s.outliers.empty())
        a.noise.push_back(name + ": round" + (s.outliers.size() > 1 ? "s " : " ") + rounds_list(s.outliers)
            + " far from the others (over 3 median absolute deviations), kept");
}

} // namespace

// Only figures in these units get noise notes; comparisons get them whatever their unit.
bool is_headline(const figure& f)
{
    return f.unit == "s" || f.unit == "GB/s";
}

std::string verdict_for_unit(verdict v, const std::string& unit)
{
    return verdict_words(v, unit != "s");
}

analysis analyse(const run_record& record)
{
    analysis a;
    // One short figure is enough for the note, and the break keeps it from being repeated for each
    // of the others.
    for (const figure& f : record.figures) {
        if (f.values.size() < MIN_ROUNDS_FOR_INTERVAL) {
            const std::string least = std::to_string(MIN_ROUNDS_FOR_INTERVAL);
            a.noise.push_back("fewer than " + least + " counted rounds give no 95% interval: use --rounds " + least
                + " or more, or --rounds auto");
            break;
        }
    }
    for (const figure& f : record.figures) {
        const summary s = summarize(f.values);
        a.figures.push_back({&f, s, decimals(f.unit, uncertainty(s))});
        if (is_headline(f))
            note_noise(a, f.name, s, record.placement);
    }
    for (const comparison_series& c : record.comparisons) {
        const summary s = summarize(c.values);
        a.comparisons.push_back({&c, s, judge(s), decimals("ratio", uncertainty(s))});
        note_noise(a, c.subject + " / " + c.baseline, s, record.placement);
    }
    return a;
}

std::string comparison_line(const comparison_summary& c)
{
    std::string line = c.series->subject + " took " + fixed(c.s.median, c.decimals) + "x the time of "
        + c.series->baseline;
    // With too few rounds there is no interval, and the sentence goes straight to the verdict.
    if (c.s.ci)
        line += " (95% CI " + fixed(c.s.ci->low, c.decimals) + "-" + fixed(c.s.ci->high, c.decimals) + ")";
    return line + ": " + verdict_words(c.v);
}
