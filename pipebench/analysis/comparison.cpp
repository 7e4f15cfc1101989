/*
 * Sets the runs of a baseline side against those of each other side, figure by figure, and turns
 * the outcome into rows, notes, cautions and a pass or fail reading. A comparison goes through the
 * first baseline run's figures, finds each one in every run of both sides, and makes a row of it
 * or records why it cannot. What a row's interval rests on is stored in the row, and both the
 * wording and the gate go by that before they trust the interval. The gate works only from the
 * finished report, so the report has to be built first.
 */
#include "analysis/comparison.h"

#include "analysis/run_analysis.h"
#include "model/units.h"

#include <algorithm>
#include <cmath>

namespace {

// Every figure and comparison of a run, as name, unit and values.
std::vector<figure> series_of(const run_record& r)
{
    // Comparisons follow the figures and carry the unit "ratio", which row_of later tests to
    // choose its method. They belong to no contender, so same_figure is left to match them by
    // name.
    std::vector<figure> all = r.figures;
    for (const comparison_series& c : r.comparisons)
        all.push_back({NO_CONTENDER, quantity::unknown, role::whole, c.subject_name + " / " + c.baseline_name, "ratio",
            c.values});
    return all;
}

} // namespace

// The precision follows half the interval's width, so a wide interval is not printed with digits
// it cannot support: 1.20 to 1.44 has a half width of 0.12. The interval's ends go along too,
// since rounding could make an end look like exactly 1.
int ratio_decimals(const compared_row& row)
{
    if (!row.ci)
        return 2;
    return decimals_apart_from_one("ratio", decimals("ratio", (row.ci->high - row.ci->low) / 2), row.ci->low, row.ci->high);
}

std::string ratio_text(const compared_row& row)
{
    // One count of decimals serves both the ratio and its interval, so that the two can be read
    // against each other.
    const int d = ratio_decimals(row);
    std::string text = fixed(row.ratio, d) + "x";
    if (row.ci)
        text += " (95% CI " + interval_text(*row.ci, d) + ")";
    return text;
}

std::string run_side::name() const
{
    std::string joined;
    for (const std::string& f : files)
        joined += (joined.empty() ? "" : " + ") + f;
    return joined;
}

std::string assumed_drift_line()
{
    // ASSUMED_RUN_DRIFT is a fraction, shown as a whole percentage: 0.02 would read as 2%.
    return "one run a side: the drift between runs cannot be seen, so no difference of a figure's level is told (the"
           " interval assumes a drift of "
        + std::to_string(std::lround(100 * ASSUMED_RUN_DRIFT))
        + "%, but a run's level can move further: compare several runs a side, BASE... -- OTHER...); a ratio"
          " measured within each round does not rest on it";
}

// row_of fills in v from the interval whatever that rests on, so the basis must be looked at
// before v; printing v directly would announce a level difference that single runs cannot support.
std::string compared_verdict(const compared_row& row)
{
    // One run a side tells no level, whichever way its interval falls.
    if (row.basis == compared_row::rests_on::assumed_drift)
        return "not told by one run a side";
    return verdict_words(row.v, speed_of(row.what, row.unit) == speed::time);
}

namespace {

// Whether x of run is the figure wanted of from: a figure of a sweep's point
// is the same quantity at the same parameter and value, whatever the point
// was called; any other, or one of a record from before sweeps, by its name.
bool same_figure(const run_record& from, const figure& wanted, const run_record& run, const figure& x)
{
    const sweep_point* point = from.point_of(wanted.contender);
    // Without a sweep point on the wanted side, or with a run that has no points at all, the name
    // is the only thing left to match by.
    if (!point || run.sweep_points.empty())
        return x.name == wanted.name;
    const sweep_point* other = run.point_of(x.contender);
    // The names are deliberately not compared here. A figure with no point in a run that does have
    // sweep points matches nothing, even where its name is equal.
    return other && other->what == point->what && other->value == point->value && x.what == wanted.what
        && x.who == wanted.who;
}

// A figure (or a per-round ratio) in every run of a side: its values run by
// run, or why not.
std::optional<std::vector<std::vector<double>>> runs_of(
    const run_side& side, const run_record& from, const figure& wanted, std::string& missing)
{
    std::vector<std::vector<double>> values;
    for (std::size_t i = 0; i < side.runs.size(); ++i) {
        const std::vector<figure> all = series_of(side.runs[i]);
        const auto f = std::find_if(
            all.begin(), all.end(), [&](const figure& x) { return same_figure(from, wanted, side.runs[i], x); });
        // One run without the figure rules it out for the whole side, so a side's level never
        // rests on just some of its runs. The text left in missing names the first file that lacks
        // it.
        if (f == all.end()) {
            missing = wanted.name + ": not in " + side.files[i];
            return std::nullopt;
        }
        values.push_back(f->values);
    }
    return values;
}

// Puts the rounds of a side's runs end to end, which loses the borders between runs;
// ratio_of_levels is therefore given the runs apart.
std::vector<double> pooled(const std::vector<std::vector<double>>& runs)
{
    std::vector<double> all;
    for (const auto& r : runs)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

// Each run weighs the same however many rounds it has, and equal factors up and down cancel out:
// medians of 2 and 8 give 4, not 5. The side must hold at least one run.
double geometric_mean_of_medians(const std::vector<std::vector<double>>& runs)
{
    double logs = 0;
    for (const auto& r : runs)
        logs += std::log(median(r));
    return std::exp(logs / static_cast<double>(runs.size()));
}

// Expects rounds on both sides and a pooled baseline median other than 0, which compare_side
// checks beforehand, as the first ratio divides by that median.
compared_row row_of(const figure& f, const std::vector<std::vector<double>>& base,
    const std::vector<std::vector<double>>& other)
{
    compared_row row{f.name, f.unit, f.what, summarize(pooled(base)), summarize(pooled(other)), 0, {}, {}, {}, {}};
    // This ratio of pooled medians stands for per-round ratios, and also where ratio_of_levels
    // gives nothing; in that last case the row keeps no interval and the gate cannot judge it.
    row.ratio = row.other.median / row.base.median;
    if (f.unit == "ratio") {
        // Both sides of it ran in the same round: the drift between runs falls
        // on both alike, and the rounds are the unit.
        row.basis = compared_row::rests_on::each_round;
        row.ci = bootstrap_ratio_of_medians(pooled(base), pooled(other));
        row.note = "measured within each round";
    } else if (const auto level = ratio_of_levels(base, other)) {
        // The source of the drift decides how far the interval may be used: on an assumed drift,
        // compared_verdict tells no difference and judge_gate puts the row at most among the
        // unjudged.
        row.basis = level->drift == drift_source::assumed ? compared_row::rests_on::assumed_drift
                                                          : compared_row::rests_on::runs;
        row.ratio = level->ratio;
        row.ci = level->ci;
        // The columns show what the ratio is of: each side's level, the
        // geometric mean of its run medians, not the median of all its rounds.
        row.base.median = geometric_mean_of_medians(base);
        row.other.median = geometric_mean_of_medians(other);
        // A difference that rounds to 0% is none to tell: no count of runs is said for it.
        if (level->ci.low <= 1 && level->ci.high >= 1 && std::lround(100 * std::fabs(level->ratio - 1)) >= 1) {
            const long shown = std::lround(100 * std::fabs(level->ratio - 1));
            // The run count is worked out for the rounded percentage that the note prints, in the
            // direction seen: a ratio of 1.034 gives 3 and 1.03, a ratio of 0.966 gives 3 and
            // 0.97.
            const double told = 1 + (level->ratio > 1 ? 1.0 : -1.0) * static_cast<double>(shown) / 100;
            if (const auto n = runs_a_side_to_tell(told, level->run_spread))
                row.note = std::to_string(*n) + " runs a side would tell a " + std::to_string(shown) + "% difference";
        }
    }
    row.v = judge(row.ci);
    return row;
}

// Runs of one side all taken before the other's: the machine's drift in
// between falls on one side only, and reads as a change.
std::vector<std::string> taken_in_blocks(const run_side& base, const std::vector<run_side>& others)
{
    std::vector<std::string> cautions;
    for (const run_side& side : others) {
        // With a single run on a side there is nothing to alternate, so the advice would not
        // apply.
        if (base.runs.size() < 2 || side.runs.size() < 2)
            continue;
        // Dates are compared as text, so their order in time holds only where they are written to
        // sort that way. An empty date sorts before any other, so one undated run leaves the first
        // date empty and the pair is passed over below.
        const auto span = [](const run_side& s) {
            std::pair<std::string, std::string> first_last{s.runs.front().date, s.runs.front().date};
            for (const run_record& r : s.runs) {
                first_last.first = std::min(first_last.first, r.date);
                first_last.second = std::max(first_last.second, r.date);
            }
            return first_last;
        };
        const auto [b_first, b_last] = span(base);
        const auto [o_first, o_last] = span(side);
        // Only spans wholly apart count as blocks: days 1 to 2 against 3 to 4 give a caution, days
        // 1 to 3 against 2 to 4 do not.
        if (b_first.empty() || o_first.empty() || !(b_last < o_first || o_last < b_first))
            continue;
        cautions.push_back("each side's runs were taken in one block of time (" + base.name() + ": " + b_first
            + " to " + b_last + "; " + side.name() + ": " + o_first + " to " + o_last
            + "): a drift of the machine between the blocks is taken for a change; alternate the runs of the two"
              " sides, or put both in one run where they can meet (--pair, --baseline)");
    }
    return cautions;
}

// One side's figures against the baseline's, each a row, or why not.
compared_side compare_side(const run_side& base, const run_side& side, const std::vector<figure>& names)
{
    compared_side compared{side.name(), std::min(base.runs.size(), side.runs.size()), side.runs.size(), {}, {}, {}, {}};
    for (const figure& f : names) {
        std::string missing;
        const auto b = runs_of(base, base.runs.front(), f, missing);
        const auto o = b ? runs_of(side, base.runs.front(), f, missing) : std::nullopt;
        if (!b || !o) {
            compared.notes.push_back(missing);
            // Finding it in the baseline means the other side is what lacks it, and only that goes
            // into missing, which the gate reports. A figure absent from one of the baseline's own
            // runs leaves just a note.
            if (b)
                compared.missing.push_back(f);
            continue;
        }
        const std::vector<double> base_all = pooled(*b);
        if (base_all.empty() || pooled(*o).empty()) {
            compared.notes.push_back(f.name + ": no rounds to compare");
            compared.uncompared.emplace_back(f, "no rounds to compare");
            continue;
        }
        // Has to come after the check for empty rounds, which have no median, and before row_of,
        // which divides by this one.
        if (median(base_all) == 0) {
            compared.notes.push_back(f.name + ": 0 in the baseline, so no ratio");
            compared.uncompared.emplace_back(f, "0 in the baseline, so no ratio");
            continue;
        }
        compared.rows.push_back(row_of(f, *b, *o));
    }
    // The search the other way round, for figures new on this side. The first run of each side
    // stands for it, and the arguments of same_figure are swapped to suit, as the wanted figure
    // now comes from the other side's record.
    for (const figure& o : series_of(side.runs.front()))
        if (std::none_of(names.begin(), names.end(),
                [&](const figure& f) { return same_figure(side.runs.front(), o, base.runs.front(), f); }))
            compared.notes.push_back(o.name + ": not in the baseline " + base.files.front());
    return compared;
}

} // namespace

// Every side needs at least one run, since the first run of each is read without a check. The
// sides are expected to hold one file name per run, in the same order.
comparison_report compare_records(const run_side& base, const std::vector<run_side>& others)
{
    comparison_report report;
    report.baseline = base.name();
    // The baseline goes first and files and runs grow together, so an index into report.runs also
    // finds its file name, as the caution about a matrix beside a run relies on.
    for (const run_side* side : [&] {
             std::vector<const run_side*> all{&base};
             for (const run_side& o : others)
                 all.push_back(&o);
             return all;
         }()) {
        report.files.insert(report.files.end(), side->files.begin(), side->files.end());
        report.runs.insert(report.runs.end(), side->runs.begin(), side->runs.end());
    }
    // A matrix's figures are its cells, a run's its contenders: few names meet.
    const auto matrix = std::find_if(report.runs.begin(), report.runs.end(), [](const run_record& r) { return r.kind == record_kind::matrix; });
    const auto run = std::find_if(report.runs.begin(), report.runs.end(), [](const run_record& r) { return r.kind != record_kind::matrix; });
    if (matrix != report.runs.end() && run != report.runs.end())
        report.cautions.push_back("a matrix (" + report.files[static_cast<std::size_t>(matrix - report.runs.begin())]
            + ") beside a run (" + report.files[static_cast<std::size_t>(run - report.runs.begin())]
            + "): only the figures both have are compared");
    for (std::string& caution : taken_in_blocks(base, others))
        report.cautions.push_back(std::move(caution));
    // A property with one value throughout becomes a single line of text; otherwise the values are
    // kept run by run, in the order of report.runs, so that each can be shown under its file.
    const auto property = [&](const std::string& what, auto value_of) {
        run_difference d{what, {}};
        for (const run_record& r : report.runs)
            d.values.push_back(value_of(r));
        if (std::all_of(d.values.begin(), d.values.end(), [&](const std::string& v) { return v == d.values.front(); }))
            report.alike.push_back(what + " " + d.values.front());
        else
            report.differences.push_back(std::move(d));
    };
    property("processor", [](const run_record& r) { return r.machine.processor; });
    property("processors", [](const run_record& r) { return std::to_string(r.machine.processors); });
    property("kernel", [](const run_record& r) { return r.machine.kernel; });
    property("pipe-max-size", [](const run_record& r) { return std::to_string(r.machine.pipe_max_size / 1024) + " KiB"; });
    property("autogroup", [](const run_record& r) {
        return std::string(r.machine.autogroup == 1 ? "on" : r.machine.autogroup == 0 ? "off" : "unknown");
    });
    property("placement", [](const run_record& r) { return r.placement; });
    property("counted rounds", [](const run_record& r) { return std::to_string(r.rounds); });
    property("pipefill and pipedrain", [](const run_record& r) { return "version " + r.version; });
    property("date", [](const run_record& r) { return r.date; });

    // The first baseline run sets which figures are compared and in what order; a figure found
    // only in a later baseline run gets no row.
    const std::vector<figure> names = series_of(base.runs.front());
    for (const run_side& side : others)
        report.others.push_back(compare_side(base, side, names));
    return report;
}

gate_verdict judge_gate(const comparison_report& report, double percent, const std::string& only)
{
    gate_verdict g;
    // For 5 percent the margin is 1.05. Times are held against 1.05 and throughputs against 1 /
    // 1.05, about 0.952, so the same slowdown factor counts alike for both.
    const double margin = 1 + percent / 100;
    for (const compared_side& side : report.others) {
        for (const compared_row& row : side.rows) {
            const speed sense = speed_of(row.what, row.unit);
            if (sense == speed::none)
                continue;
            const bool throughput = sense == speed::rate;
            if (!only.empty() && row.name.find(only) == std::string::npos)
                continue;
            // Counted before the interval is looked at, so judged includes figures that end up
            // among the unjudged.
            ++g.judged;
            const std::string said
                = (report.others.size() > 1 ? side.name + ": " : "") + row.name + " " + ratio_text(row);
            // Slower: a time longer, a throughput lower.
            const bool looks_slower = throughput ? row.ratio < 1 : row.ratio > 1;
            if (!row.ci) {
                // Only a row that leans towards slower is worth reporting as unjudged; one that
                // looks level or faster just adds to the count.
                if (looks_slower)
                    g.unjudged.push_back(said + ": too few rounds for an interval");
                continue;
            }
            if (row.basis == compared_row::rests_on::assumed_drift) {
                if (looks_slower && (throughput ? row.ratio < 1 / margin : row.ratio > margin))
                    g.unjudged.push_back(said + ": one run a side cannot tell it from the drift between runs");
                continue;
            }
            // Shifted by a slowdown of s, the interval's near end must pass the margin.
            const double caught = throughput ? 100 * (margin * row.ci->high / row.ratio - 1)
                                             : 100 * (margin * row.ratio / row.ci->low - 1);
            // The largest value is kept, so the figure describes the least sensitive row. With a
            // margin of 1.05, a time at ratio 1.00 and a low end of 0.97 needs a slowdown of 1.05
            // / 0.97, about 8.2%, before its whole interval passes the margin.
            g.catches_percent = std::max(g.catches_percent.value_or(0), caught);
            // The whole interval must lie past the margin to count as slower. At 5 percent a time
            // with a low end of 1.06 is slower, while a ratio of 1.08 with a low end of 1.02 is
            // inconclusive.
            const bool beyond = throughput ? row.ci->high < 1 / margin : row.ci->low > margin;
            const bool slower_at_all = throughput ? row.ratio < 1 / margin : row.ratio > margin;
            if (beyond)
                g.slower.push_back(said);
            else if (slower_at_all)
                g.inconclusive.push_back(said);
        }
        // A figure both have without a row is one the gate did not judge.
        for (const auto& [f, why] : side.uncompared) {
            // The same filters as for rows apply, so a figure with no direction of better or
            // worse, or outside the wanted name, does not disturb the gate.
            const bool judged = speed_of(f.what, f.unit) != speed::none;
            if (judged && (only.empty() || f.name.find(only) != std::string::npos)) {
                ++g.judged;
                g.unjudged.push_back((report.others.size() > 1 ? side.name + ": " : "") + f.name + ": " + why);
            }
        }
        // A figure gone from the new runs is a contender that failed there.
        for (const figure& f : side.missing) {
            // These have no row, so without this pass a contender that vanished would leave the
            // gate looking as if nothing had happened.
            const bool judged = speed_of(f.what, f.unit) != speed::none;
            if (judged && (only.empty() || f.name.find(only) != std::string::npos)) {
                ++g.judged;
                g.missing.push_back((report.others.size() > 1 ? side.name + ": " : "") + f.name);
            }
        }
    }
    return g;
}

