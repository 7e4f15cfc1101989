/*
 * Compares saved runs with a baseline: compare_runs reads and parses the files, compare_records
 * pairs their figures into rows of ratio, interval and verdict, and compare_document, compare_json
 * and compare_svg each render that one report. judge_gate reads the same report to decide whether
 * a slowdown should change the exit status. The baseline's runs come first throughout:
 * report.files and report.runs run in parallel in that order, and table columns, chart colours and
 * parse notes are matched by position. Parse notes join the report after the comparison and before
 * rendering, so a view rendered earlier would lack them.
 */
#include "compare.h"

#include "analysis.h"
#include "output.h"
#include "sweep.h"
#include "units.h"
#include "views.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Every figure and comparison of a run, as name, unit and values.
std::vector<figure> series_of(const run_record& r)
{
    // Works on a copy, so the record keeps its own figures. Comparisons go in with the unit
    // "ratio", which row_of and judge_gate later test to treat them apart from measured levels.
    std::vector<figure> all = r.figures;
    for (const comparison_series& c : r.comparisons)
        all.push_back({NO_CONTENDER, quantity::unknown, role::whole, c.subject_name + " / " + c.baseline_name, "ratio",
            c.values});
    return all;
}

// A median with the digits its own run's noise supports.
std::string median_text(const summary& s, const std::string& unit)
{
    return fixed(s.median, decimals(unit, uncertainty(s)));
}

// Digits for a ratio and both ends of its interval, so that the three line up in a table. They
// come from half the interval's width: for 1.02 to 1.08 that is 0.03. Without an interval there is
// no noise to go by, and two digits are used.
int ratio_decimals(const compared_row& row)
{
    if (!row.ci)
        return 2;
    return decimals_apart_from_one("ratio", decimals("ratio", (row.ci->high - row.ci->low) / 2), row.ci->low, row.ci->high);
}

// Gives, for example, "1.05x (95% CI 1.02-1.08)", or "1.05x" alone when the row has no interval.
std::string ratio_text(const compared_row& row)
{
    const int d = ratio_decimals(row);
    std::string text = fixed(row.ratio, d) + "x";
    if (row.ci)
        text += " (95% CI " + fixed(row.ci->low, d) + "-" + fixed(row.ci->high, d) + ")";
    return text;
}

// Reports failure through error alone, and leaves it untouched on success, so the caller must pass
// it in empty. An empty file is no failure here: it comes back as empty text, for the parser to
// judge.
std::string read_file(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return "";
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The failure of a read shows on the input stream, not on the text collected, which may then
    // hold a part of the file.
    if (in.bad())
        error = "read error";
    return text.str();
}

} // namespace

// Joins the side's files into one heading, such as "a.json + b.json"; a side of one file is named
// by that file.
std::string run_side::name() const
{
    std::string joined;
    for (const std::string& f : files)
        joined += (joined.empty() ? "" : " + ") + f;
    return joined;
}

std::string assumed_drift_line()
{
    // The percentage is worked out from ASSUMED_RUN_DRIFT, so the sentence follows the constant
    // when it changes.
    return "one run a side: the drift between runs cannot be seen, so no difference of a figure's level is told (the"
           " interval assumes a drift of "
        + std::to_string(std::lround(100 * ASSUMED_RUN_DRIFT))
        + "%, but a run's level can move further: compare several runs a side, BASE... -- OTHER...); a ratio"
          " measured within each round does not rest on it";
}

// The verdict as shown to the user. With an assumed drift, a "more" or "less" is withheld, since
// the interval rests on a guess and not on repeated runs; other verdicts pass through and are
// worded for the unit. The table and the JSON both call this, so they cannot disagree.
std::string compared_verdict(const compared_row& row)
{
    if (row.basis == compared_row::rests_on::assumed_drift && (row.v == verdict::more || row.v == verdict::less))
        return "not told by one run a side";
    return verdict_for_unit(row.v, row.unit);
}

namespace {

// Whether x of run is the figure wanted of from: a figure of a sweep's point
// is the same quantity at the same parameter and value, whatever the point
// was called; any other, or one of a record from before sweeps, by its name.
bool same_figure(const run_record& from, const figure& wanted, const run_record& run, const figure& x)
{
    // Matching falls back to names when either side lacks sweep points: wanted may belong to no
    // point, or run may be a record without any.
    const sweep_point* point = point_of_figure(from, wanted);
    if (!point || run.sweep_points.empty())
        return x.name == wanted.name;
    // Values are compared exactly, so two points match when the records hold the same number, not
    // merely a close one. Quantity and role must agree too, because one point has several figures.
    const sweep_point* other = point_of_figure(run, x);
    return other && other->what == point->what && other->value == point->value && x.what == wanted.what
        && x.who == wanted.who;
}

// A figure (or a per-round ratio) in every run of a side: its values run by
// run, or why not.
std::optional<std::vector<std::vector<double>>> runs_of(
    const run_side& side, const run_record& from, const figure& wanted, std::string& missing)
{
    // Kept as one list per run, not flattened, because ratio_of_levels needs to see the spread
    // between runs. One run without the figure drops it for the whole side, and missing then names
    // the file at fault, found by the same index as the run.
    std::vector<std::vector<double>> values;
    for (std::size_t i = 0; i < side.runs.size(); ++i) {
        const std::vector<figure> all = series_of(side.runs[i]);
        const auto f = std::find_if(
            all.begin(), all.end(), [&](const figure& x) { return same_figure(from, wanted, side.runs[i], x); });
        if (f == all.end()) {
            missing = wanted.name + ": not in " + side.files[i];
            return std::nullopt;
        }
        values.push_back(f->values);
    }
    return values;
}

// Flattens the runs into one sample, forgetting which run a value came from. That suits medians
// and ratios measured within a round, but not an interval for a level, which must account for
// drift between runs.
std::vector<double> pooled(const std::vector<std::vector<double>>& runs)
{
    std::vector<double> all;
    for (const auto& r : runs)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

// Builds the row for one figure from its values on both sides. The caller must have ruled out
// empty sides and a baseline median of 0, since the ratio divides by that median.
compared_row row_of(const figure& f, const std::vector<std::vector<double>>& base,
    const std::vector<std::vector<double>>& other)
{
    compared_row row{f.name, f.unit, f.what, summarize(pooled(base)), summarize(pooled(other)), 0, {}, {}, {}, {}};
    // A first ratio from the pooled medians. It stands for per-round ratios and for levels that
    // get no estimate below; otherwise the estimate replaces it, so that ratio and interval come
    // from the same calculation.
    row.ratio = row.other.median / row.base.median;
    if (f.unit == "ratio") {
        // Both sides of it ran in the same round: the drift between runs falls
        // on both alike, and the rounds are the unit.
        row.basis = compared_row::rests_on::each_round;
        row.ci = bootstrap_ratio_of_medians(pooled(base), pooled(other));
        row.note = "measured within each round";
    } else if (const auto level = ratio_of_levels(base, other)) {
        row.basis = level->drift == drift_source::assumed ? compared_row::rests_on::assumed_drift
                                                          : compared_row::rests_on::runs;
        row.ratio = level->ratio;
        row.ci = level->ci;
        // The hint is for a difference the interval cannot tell from none, that is, one that has 1
        // inside it. A ratio of exactly 1 leaves no difference to look for.
        if (level->ci.low <= 1 && level->ci.high >= 1 && level->ratio != 1) {
            // Rounded to a whole percent, at least 1, and the number of runs is worked out for the
            // rounded figure, so that the note is true of the percentage it prints. A ratio of
            // 0.97 gives 3 and 0.97; a ratio of 1.004 rounds to 0, is raised to 1, and asks about
            // 1.01.
            const long shown = std::max(1L, std::lround(100 * std::fabs(level->ratio - 1)));
            const double told = 1 + (level->ratio > 1 ? 1.0 : -1.0) * static_cast<double>(shown) / 100;
            if (const auto n = runs_a_side_to_tell(told, level->run_spread))
                row.note = std::to_string(*n) + " runs a side would tell a " + std::to_string(shown) + "% difference";
        }
    }
    // The verdict comes from the interval alone, so this must follow both branches that may set
    // it.
    row.v = judge(row.ci);
    return row;
}

} // namespace

// Lines up the runs' properties, then compares every other side with the baseline. The baseline
// and each other side need at least one run, since the first run of each is taken without a check.
// The figures considered are those of the baseline's first run, in its order.
comparison_report compare_records(const run_side& base, const std::vector<run_side>& others)
{
    comparison_report report;
    report.baseline = base.name();
    // The lambda puts pointers to the baseline and the others in one list, so one loop fills files
    // and runs together and keeps their indexes in step.
    for (const run_side* side : [&] {
             std::vector<const run_side*> all{&base};
             for (const run_side& o : others)
                 all.push_back(&o);
             return all;
         }()) {
        report.files.insert(report.files.end(), side->files.begin(), side->files.end());
        report.runs.insert(report.runs.end(), side->runs.begin(), side->runs.end());
    }
    // Sorts one property into alike or differences. Its values are gathered as text in the order
    // of report.runs, and a single run that departs from the first makes the whole property a
    // difference, with a value for every run.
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
    // Whole KiB by integer division: 1048576 bytes read "1024 KiB".
    property("pipe-max-size", [](const run_record& r) { return std::to_string(r.machine.pipe_max_size / 1024) + " KiB"; });
    property("autogroup", [](const run_record& r) {
        // Three states: 1 is on, 0 is off, and any other value is shown as unknown rather than
        // taken for off.
        return std::string(r.machine.autogroup == 1 ? "on" : r.machine.autogroup == 0 ? "off" : "unknown");
    });
    property("placement", [](const run_record& r) { return r.placement; });
    property("counted rounds", [](const run_record& r) { return std::to_string(r.rounds); });
    property("pipefill and pipedrain", [](const run_record& r) { return "version " + r.version; });
    property("date", [](const run_record& r) { return r.date; });

    const std::vector<figure> names = series_of(base.runs.front());
    for (const run_side& side : others) {
        // The runs a side can be credited with are those of the smaller side: three baseline runs
        // against two others count as 2.
        compared_side compared{side.name(), std::min(base.runs.size(), side.runs.size()), side.runs.size(), {}, {}, {}};
        for (const figure& f : names) {
            std::string missing;
            const auto b = runs_of(base, base.runs.front(), f, missing);
            // The other side is searched only once the baseline has the figure, so missing still
            // holds the baseline's message if that search failed.
            const auto o = b ? runs_of(side, base.runs.front(), f, missing) : std::nullopt;
            if (!b || !o) {
                compared.notes.push_back(missing);
                // Recorded as missing only when the baseline has the figure in all its runs and
                // the other side does not. The gate fails on this list, so a gap in the baseline
                // itself must stay a mere note.
                if (b)
                    compared.missing.push_back(f);
                continue;
            }
            const std::vector<double> base_all = pooled(*b);
            // Both checks guard row_of: medians need at least one value, and the next test keeps
            // the ratio from dividing by 0.
            if (base_all.empty() || pooled(*o).empty()) {
                compared.notes.push_back(f.name + ": no rounds to compare");
                continue;
            }
            if (median(base_all) == 0) {
                compared.notes.push_back(f.name + ": 0 in the baseline, so no ratio");
                continue;
            }
            compared.rows.push_back(row_of(f, *b, *o));
        }
        // The reverse search, for figures the new side has and the baseline lacks. The roles in
        // same_figure swap, as each figure must be looked up in the record it came from. These
        // give a note and no row.
        for (const figure& o : series_of(side.runs.front()))
            if (std::none_of(names.begin(), names.end(),
                    [&](const figure& f) { return same_figure(side.runs.front(), o, base.runs.front(), f); }))
                compared.notes.push_back(o.name + ": not in the baseline " + base.files.front());
        report.others.push_back(std::move(compared));
    }
    return report;
}

// Builds two forms of the same rows: blocks for reading, with one grid per side, and doc.data, one
// flat table in which the first column names the side. A change to a row's columns has to be made
// in both.
document compare_document(const comparison_report& report)
{
    document doc;
    doc.blocks.push_back({block::kind::lines, "", {"baseline: " + report.baseline}, {}});
    if (!report.differences.empty()) {
        table differs{{{"what differs"}}, {}};
        // One column per file, in the order in which each difference holds its values.
        for (const std::string& f : report.files)
            differs.columns.push_back({f});
        for (const run_difference& d : report.differences) {
            std::vector<cell> row{{d.what}};
            for (const std::string& v : d.values)
                row.push_back({v});
            differs.rows.push_back(std::move(row));
        }
        doc.blocks.push_back({block::kind::grid, "what differs between the runs:", {}, std::move(differs)});
    }
    if (!report.alike.empty()) {
        std::string alike = "alike: ";
        for (std::size_t i = 0; i < report.alike.size(); ++i)
            alike += (i ? "; " : "") + report.alike[i];
        doc.blocks.push_back({block::kind::lines, "", {alike}, {}});
    }
    // The interval is one column with two keys, ci_low and ci_high, so its cell must carry two
    // values in every row.
    doc.data.columns = {{"run", false, {"run"}}, {"figure", false, {"figure"}}, {"unit", false, {"unit"}},
        {"baseline", true, {"baseline"}}, {"this run", true, {"this_run"}}, {"ratio", true, {"ratio"}},
        {"95% CI", true, {"ci_low", "ci_high"}}, {"verdict", false, {"verdict"}}, {"note", false, {"note"}}};
    for (const compared_side& side : report.others) {
        table rows{{{"figure"}, {"unit"}, {"baseline", true}, {side.runs > 1 ? "these runs" : "this run", true},
                       {"ratio (95% CI)", true}, {"verdict"}, {""}},
            {}};
        // Set by any row of this side that rests on the assumed drift, so the explanation is
        // printed once below the grid instead of on each row.
        bool assumed = false;
        for (const compared_row& row : side.rows) {
            const std::string base = median_text(row.base, row.unit);
            const std::string other = median_text(row.other, row.unit);
            const std::string verdict = compared_verdict(row);
            assumed = assumed || row.basis == compared_row::rests_on::assumed_drift;
            rows.rows.push_back({{row.name}, {row.unit}, {base}, {other}, {ratio_text(row)}, {verdict}, {row.note}});
            const int d = ratio_decimals(row);
            // Without an interval the cell still has two empty values; with fewer, the row would
            // no longer fit the column's two keys.
            const cell ci = row.ci ? cell{"", {fixed(row.ci->low, d), fixed(row.ci->high, d)}} : cell{"", {"", ""}};
            doc.data.rows.push_back(
                {{side.name}, {row.name}, {row.unit}, {base}, {other}, {fixed(row.ratio, d)}, ci, {verdict}, {row.note}});
        }
        doc.blocks.push_back({block::kind::grid, side.name + " against the baseline:", {}, std::move(rows)});
        std::vector<std::string> lines;
        if (assumed)
            lines.push_back(assumed_drift_line());
        for (const std::string& note : side.notes)
            lines.push_back("left out: " + note);
        if (!lines.empty())
            doc.blocks.push_back({block::kind::list, "", lines, {}});
    }
    return doc;
}

// Writes medians, ratios and bounds as unrounded numbers, unlike the tables. The ordered JSON type
// keeps the keys in the order they are added here, so moving a line changes the output.
std::string compare_json(const comparison_report& report)
{
    using json = nlohmann::ordered_json;
    json doc;
    doc["program"] = "pipebench compare";
    doc["baseline"] = report.baseline;
    doc["differences"] = json::array();
    for (const run_difference& d : report.differences)
        doc["differences"].push_back({{"what", d.what}, {"values", d.values}});
    doc["alike"] = report.alike;
    doc["runs"] = json::array();
    for (const compared_side& side : report.others) {
        json rows = json::array();
        for (const compared_row& row : side.rows)
            rows.push_back({{"name", row.name}, {"unit", row.unit}, {"baseline_median", row.base.median},
                {"median", row.other.median}, {"ratio", row.ratio},
                {"ci_low", row.ci ? json(row.ci->low) : json(nullptr)},
                {"ci_high", row.ci ? json(row.ci->high) : json(nullptr)},
                {"verdict", compared_verdict(row)},
                {"rests_on", row.basis == compared_row::rests_on::each_round ? "each round"
                        : row.basis == compared_row::rests_on::assumed_drift ? "assumed drift between runs"
                                                                            : "runs"},
                {"note", row.note}});
        doc["runs"].push_back({{"file", side.name}, {"runs_a_side", side.runs_a_side}, {"rows", rows},
            {"left_out", side.notes}});
    }
    return doc.dump(2) + "\n";
}

// Draws one group of bars per whole-pipeline throughput in the first baseline run, with one bar
// per run inside it. Each baseline run gets a bar of its own; runs are not pooled by side as they
// are in the rows.
std::string compare_svg(const comparison_report& report)
{
    const auto is_throughput = [](const figure& f) {
        return f.who == role::whole && (f.what == quantity::throughput || f.what == quantity::total_throughput);
    };
    // Each carrier in the baseline, with every run's summary of it.
    std::vector<std::pair<std::string, std::vector<std::optional<summary>>>> groups;
    double top = 0;
    for (const figure& f : report.runs.front().figures) {
        if (!is_throughput(f))
            continue;
        std::vector<std::optional<summary>> per_run;
        for (const run_record& r : report.runs) {
            // Looked up by name alone. A run without the figure, or without values for it, still
            // takes an empty slot, because a bar's place and colour follow from the run's index.
            const figure* mine = r.find(f.name);
            per_run.push_back(mine && !mine->values.empty() ? std::optional<summary>(summarize(mine->values))
                                                            : std::nullopt);
            // The scale has to reach the highest maximum and not just the medians, or whiskers
            // would run past the plot.
            if (per_run.back())
                top = std::max(top, per_run.back()->max);
        }
        const std::size_t c = f.contender;
        const run_record& base = report.runs.front();
        // A record from before figures named their contender: its name up to the quantity.
        groups.emplace_back(c < base.contenders.size() ? base.contenders[c].label : f.name.substr(0, f.name.rfind(": ")),
            per_run);
    }
    // Six colours people tell apart, then hues a golden angle apart: never the
    // same twice.
    const auto colour = [](int i) {
        static const char* const first[] = {"#7f8c8d", "#2e86c1", "#e67e22", "#27ae60", "#8e44ad", "#c0392b"};
        if (i < 6)
            return std::string(first[i]);
        // Run 6 gets hue 822 mod 360 = 102, and run 7 gets 239.
        return "hsl(" + std::to_string((i * 137) % 360) + ",65%,42%)";
    };
    const bool placements_differ = std::any_of(report.runs.begin(), report.runs.end(),
        [&](const run_record& r) { return r.placement != report.runs.front().placement; });
    const int runs = static_cast<int>(report.runs.size());
    const int bar_h = 14;
    // The layout grows with the number of runs and groups. Two runs give groups of 14 * 2 + 12 =
    // 40 and a head of 50 + 36 = 86; with three groups the plot ends at 86 + 120 = 206 and the
    // image is 246 high.
    const int group_h = bar_h * runs + 12;
    const int label_w = 300;
    const int plot_w = 440;
    const int head = 50 + 18 * runs;
    const int width = label_w + plot_w + 90;
    const int plot_bottom = head + group_h * static_cast<int>(groups.size());
    const int height = plot_bottom + 40;
    const auto [tick, scale_max] = scale_for(top);
    // Maps a throughput to a horizontal position: 0 falls on 300, where the bars start, and half
    // of scale_max on 300 + 220 = 520.
    const auto x_of = [&](double v) { return fixed(label_w + plot_w * v / scale_max, 1); };

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
        + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        + "<title>pipebench compare: throughput of each carrier, run by run</title>\n"
        + "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        + "<text x=\"12\" y=\"22\" font-size=\"15\" font-weight=\"bold\">Throughput, GB/s (median; whiskers: min to max)</text>\n";
    for (int i = 0; i < runs; ++i) {
        const run_record& r = report.runs[static_cast<std::size_t>(i)];
        const std::string y = std::to_string(40 + 18 * i);
        svg += "<rect x=\"12\" y=\"" + std::to_string(30 + 18 * i) + "\" width=\"12\" height=\"12\" fill=\""
            + colour(i) + "\"/><text x=\"30\" y=\"" + y + "\">"
            + xml_escape(report.files[static_cast<std::size_t>(i)] + (i == 0 ? " (baseline)" : "") + ": Linux "
                + r.machine.kernel + ", " + r.machine.processor + ", " + r.date
                + (placements_differ ? ", " + r.placement : ""))
            + "</text>\n";
    }
    // The axis: a line and a label at each tick.
    for (double t = 0; t <= scale_max + tick / 2; t += tick) {
        const std::string x = x_of(t);
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(head - 4) + "\" x2=\"" + x + "\" y2=\""
            + std::to_string(plot_bottom) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + x + "\" y=\"" + std::to_string(plot_bottom + 16) + "\" text-anchor=\"middle\" fill=\"#444\">"
            + fixed(t, tick < 1 ? 1 : 0) + "</text>\n";
    }
    svg += "<text x=\"" + std::to_string(label_w + plot_w / 2) + "\" y=\"" + std::to_string(plot_bottom + 32)
        + "\" text-anchor=\"middle\" fill=\"#444\">GB/s</text>\n";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const int y0 = head + group_h * static_cast<int>(g);
        svg += "<text x=\"" + std::to_string(label_w - 8) + "\" y=\"" + std::to_string(y0 + group_h / 2 + 4)
            + "\" text-anchor=\"end\">" + xml_escape(groups[g].first) + "</text>\n";
        for (int i = 0; i < runs; ++i) {
            const auto& s = groups[g].second[static_cast<std::size_t>(i)];
            // An absent run leaves its strip blank, and the bars after it keep their places.
            if (!s)
                continue;
            const int y = y0 + bar_h * i;
            const std::string mid = std::to_string(y + bar_h / 2);
            svg += "<rect x=\"" + std::to_string(label_w) + "\" y=\"" + std::to_string(y + 1) + "\" width=\""
                + fixed(plot_w * s->median / scale_max, 1) + "\" height=\"" + std::to_string(bar_h - 2) + "\" fill=\""
                + colour(i) + "\"/>\n";
            svg += "<line x1=\"" + x_of(s->min) + "\" y1=\"" + mid + "\" x2=\"" + x_of(s->max) + "\" y2=\"" + mid
                + "\" stroke=\"black\"/>\n";
            // The label starts 4 to the right of the whisker's end, not the bar's, so the two do
            // not overlap.
            svg += "<text x=\"" + fixed(label_w + plot_w * s->max / scale_max + 4, 1) + "\" y=\"" + std::to_string(y + 11)
                + "\" font-size=\"10\" fill=\"#222\">" + fixed(s->median, decimals("GB/s", uncertainty(*s))) + "</text>\n";
        }
    }
    return svg + "</svg>\n";
}

// Sorts rows that look slower into slower, inconclusive and unjudged, and lists figures that are
// gone. With percent 10 the margin is 1.1: a time is beyond it above 1.1, a throughput below 1 /
// 1.1, about 0.909. Rows within the margin go in no list.
gate_verdict judge_gate(const comparison_report& report, double percent, const std::string& only)
{
    gate_verdict g;
    const double margin = 1 + percent / 100;
    for (const compared_side& side : report.others) {
        for (const compared_row& row : side.rows) {
            const quantity_info& q = info(row.what);
            const bool throughput = row.unit == "GB/s";
            // Times and throughputs in GB/s are judged. Other figures, such as processor use or
            // memory, and the per-round ratios do not count as slower or faster here.
            if ((!q.is_time && !throughput) || row.unit == "ratio")
                continue;
            // The filter matches any part of the figure's name, with case significant; when it is
            // empty, no row is filtered out.
            if (!only.empty() && row.name.find(only) == std::string::npos)
                continue;
            const std::string said
                = (report.others.size() > 1 ? side.name + ": " : "") + row.name + " " + ratio_text(row);
            // Slower: a time longer, a throughput lower.
            const bool looks_slower = throughput ? row.ratio < 1 : row.ratio > 1;
            if (!row.ci) {
                if (looks_slower)
                    g.unjudged.push_back(said + ": too few rounds for an interval");
                continue;
            }
            if (row.basis == compared_row::rests_on::assumed_drift) {
                // Here the ratio itself must pass the margin before it is mentioned, so small
                // differences between two single runs do not fill the list.
                if (looks_slower && (throughput ? row.ratio < 1 / margin : row.ratio > margin))
                    g.unjudged.push_back(said + ": one run a side cannot tell it from the drift between runs");
                continue;
            }
            // Slower needs the whole interval past the margin; inconclusive needs just the ratio
            // there. At 10%, a time at 1.15 with an interval of 1.12 to 1.18 is slower, with 1.05
            // to 1.25 it is inconclusive, and a ratio of 1.05 is neither.
            const bool beyond = throughput ? row.ci->high < 1 / margin : row.ci->low > margin;
            const bool slower_at_all = throughput ? row.ratio < 1 / margin : row.ratio > margin;
            if (beyond)
                g.slower.push_back(said);
            else if (slower_at_all)
                g.inconclusive.push_back(said);
        }
        // A figure gone from the new runs is a contender that failed there.
        for (const figure& f : side.missing) {
            // The same choice of figures as for the rows above, made from the figure because a
            // missing one has no row.
            const bool judged = info(f.what).is_time || f.unit == "GB/s";
            if (judged && f.unit != "ratio" && (only.empty() || f.name.find(only) != std::string::npos))
                g.missing.push_back((report.others.size() > 1 ? side.name + ": " : "") + f.name);
        }
    }
    return g;
}

// Runs the whole command. An unreadable file or a failed write returns 1, a failed gate returns
// GATE_FAILED, and anything else 0.
int compare_runs(const options& opt)
{
    // Each file read, or the first that cannot be: its notes kept with it.
    std::vector<std::vector<std::string>> left_out;
    // Appends to left_out once per parsed file, even when nothing was left out, so its indexes
    // follow the order of reading. It stops at the first bad file, having printed why.
    const auto read_side = [&](const std::vector<std::string>& files, run_side& side) {
        for (const std::string& file : files) {
            std::string error;
            const std::string text = read_file(file, error);
            if (error.empty()) {
                read_result read = parse_record(text);
                error = read.error;
                side.files.push_back(file);
                side.runs.push_back(std::move(read.record));
                left_out.emplace_back();
                for (const std::string& why : read.left_out)
                    left_out.back().push_back(why + " in " + file);
            }
            if (!error.empty()) {
                std::fprintf(stderr, "pipebench: compare: %s: %s\n", file.c_str(), error.c_str());
                return false;
            }
        }
        return true;
    };
    // compare A B C: A against each; compare A... -- B...: the runs as two sides.
    run_side base;
    std::vector<run_side> others;
    const bool split = !opt.other_files.empty();
    if (!read_side(split ? opt.files : std::vector<std::string>{opt.files.front()}, base))
        return 1;
    if (split) {
        others.emplace_back();
        if (!read_side(opt.other_files, others.back()))
            return 1;
    } else {
        for (std::size_t i = 1; i < opt.files.size(); ++i) {
            others.emplace_back();
            if (!read_side({opt.files[i]}, others.back()))
                return 1;
        }
    }
    comparison_report report = compare_records(base, others);
    // What a baseline run lacks touches every side; what another lacks, only its own.
    const std::size_t base_files = base.files.size();
    // Walks left_out past the baseline's entries in reading order. For A B C, entry 0 goes to both
    // sides, entry 1 to B and entry 2 to C; next must therefore carry on from side to side and not
    // restart.
    std::size_t next = base_files;
    for (std::size_t i = 0; i < report.others.size(); ++i) {
        std::vector<std::string>& notes = report.others[i].notes;
        for (std::size_t b = 0; b < base_files; ++b)
            notes.insert(notes.end(), left_out[b].begin(), left_out[b].end());
        for (std::size_t k = 0; k < others[i].files.size(); ++k, ++next)
            notes.insert(notes.end(), left_out[next].begin(), left_out[next].end());
    }
    std::optional<gate_verdict> gate;
    // A percentage of 0 or less means no gate, which is kept apart from a gate that found nothing.
    if (opt.fail_if_slower_percent > 0)
        gate = judge_gate(report, opt.fail_if_slower_percent, opt.gate_only);
    document doc = compare_document(report);
    char percent[32];
    // The shortest usual form, so 5 prints as "5" and 2.5 as "2.5", in the document and on
    // standard error alike.
    std::snprintf(percent, sizeof percent, "%g", opt.fail_if_slower_percent);
    if (gate) {
        const std::string margin = "by more than " + std::string(percent) + "%";
        std::vector<std::string> lines;
        for (const std::string& s : gate->slower)
            lines.push_back("slower " + margin + ": " + s);
        for (const std::string& s : gate->inconclusive)
            lines.push_back("inconclusive, slower but its interval reaches inside " + std::string(percent) + "%: " + s);
        for (const std::string& s : gate->unjudged)
            lines.push_back("not judged: " + s);
        for (const std::string& s : gate->missing)
            lines.push_back("missing from the runs compared: " + s);
        // Said only when all four lists are empty, so the line never stands beside an unjudged or
        // inconclusive figure.
        if (lines.empty())
            lines.push_back("nothing slower " + margin);
        doc.blocks.push_back({block::kind::list, "gate (--fail-if-slower " + std::string(percent) + "%"
                + (opt.gate_only.empty() ? "" : ", --only " + opt.gate_only) + "):",
            lines, {}});
    }
    std::vector<view_out> views;
    if (!opt.json_file.empty())
        views.push_back({opt.json_file, compare_json(report)});
    if (!opt.svg_file.empty())
        views.push_back({opt.svg_file, compare_svg(report)});
    views.push_back({"", form_of(opt.form).render(doc)});
    const std::vector<std::string> failed = write_views(views);
    for (const std::string& why : failed)
        std::fprintf(stderr, "pipebench: %s\n", why.c_str());
    // A failed write takes precedence over the gate: its status is 1 even if something was slower.
    if (!failed.empty())
        return 1;
    // Slower and missing figures fail the gate. Inconclusive and unjudged ones are shown in the
    // document but leave the status at 0.
    if (gate && (!gate->slower.empty() || !gate->missing.empty())) {
        for (const std::string& s : gate->slower)
            std::fprintf(stderr, "pipebench: compare: slower than the baseline by more than %s%%: %s\n", percent,
                s.c_str());
        for (const std::string& s : gate->missing)
            std::fprintf(stderr, "pipebench: compare: in the baseline, missing from the runs compared: %s\n", s.c_str());
        return GATE_FAILED;
    }
    return 0;
}
