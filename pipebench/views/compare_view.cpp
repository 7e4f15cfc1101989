/*
 * Renders a comparison of saved runs as a document of blocks, as JSON or as an SVG bar chart, and
 * words the gate's verdict as one more block. The document and the JSON walk the same sides and
 * rows of the report, while the chart goes back to the runs themselves and summarizes their round
 * values again. The first run is the baseline throughout the chart, and a run's place in
 * report.runs ties together its colour, its legend entry and its bar in each group. That is why a
 * run lacking a figure keeps an empty place rather than being dropped.
 */
#include "views/compare_view.h"

#include "analysis/run_analysis.h"

#include "model/units.h"
#include "views/svg.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>

namespace {

// A median with the digits its own run's noise supports.
std::string median_text(const summary& s, const std::string& unit)
{
    // The median itself is handed over too, so the digits depend on its size as well as on its
    // uncertainty.
    return fixed(s.median, decimals(unit, uncertainty(s), s.median));
}

} // namespace

document compare_document(const comparison_report& report)
{
    document doc;
    doc.blocks.push_back({block::kind::lines, "", {"baseline: " + report.baseline}, {}});
    if (!report.cautions.empty())
        doc.blocks.push_back({block::kind::list, "read with care:", report.cautions, {}});
    if (!report.differences.empty()) {
        // The header starts with one column and gains one a file, so each difference needs its
        // values in the order of report.files for a value to stand under its own run.
        table differs{{{"what differs"}}, {}};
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
        // The items are joined into a single line, with the separator before each but the first:
        // "alike: a; b".
        std::string alike = "alike: ";
        for (std::size_t i = 0; i < report.alike.size(); ++i)
            alike += (i ? "; " : "") + report.alike[i];
        doc.blocks.push_back({block::kind::lines, "", {alike}, {}});
    }
    // These columns serve the flat data that CSV prints, apart from the grids meant for reading.
    // The interval is one column with two field names, so its cell must carry two parts.
    doc.data.columns = {{"run", false, {"run"}}, {"figure", false, {"figure"}}, {"unit", false, {"unit"}},
        {"baseline", true, {"baseline"}}, {"this run", true, {"this_run"}}, {"ratio", true, {"ratio"}},
        {"95% CI", true, {"ci_low", "ci_high"}}, {"verdict", false, {"verdict"}}, {"note", false, {"note"}}};
    for (const compared_side& side : report.others) {
        table rows{{{"figure"}, {"unit"}, {"baseline", true}, {side.runs > 1 ? "these runs" : "this run", true},
                       {"ratio (95% CI)", true}, {"verdict"}, {""}},
            {}};
        // One row resting on assumed drift is enough to set this, and the explaining line is then
        // added once for the side, however many rows rest on it.
        bool assumed = false;
        for (const compared_row& row : side.rows) {
            const std::string base = median_text(row.base, row.unit);
            const std::string other = median_text(row.other, row.unit);
            const std::string verdict = compared_verdict(row);
            // The flag is only ever raised within a side; a later row on another basis must not
            // clear it.
            assumed = assumed || row.basis == compared_row::rests_on::assumed_drift;
            rows.rows.push_back({{row.name}, {row.unit}, {base}, {other}, {ratio_text(row)}, {verdict}, {row.note}});
            // One count of decimals serves the ratio and both ends of its interval, so the three
            // can be compared digit by digit. A row with no interval still gives two empty parts,
            // which keeps the later CSV fields under their headings.
            const int d = ratio_decimals(row);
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
        // The block is left out when the side has neither an assumed drift nor a note, so no empty
        // list is shown.
        if (!lines.empty())
            doc.blocks.push_back({block::kind::list, "", lines, {}});
    }
    return doc;
}

std::string compare_json(const comparison_report& report)
{
    using json = nlohmann::ordered_json;
    // The ordered JSON type keeps keys in the order they are added, so moving a line here moves
    // the key in the output.
    json doc;
    doc["program"] = "pipebench compare";
    doc["kind"] = record_kind_word(record_kind::compare);
    doc["baseline"] = report.baseline;
    doc["differences"] = json::array();
    for (const run_difference& d : report.differences)
        doc["differences"].push_back({{"what", d.what}, {"values", d.values}});
    doc["alike"] = report.alike;
    doc["runs"] = json::array();
    for (const compared_side& side : report.others) {
        // Medians and ratios go in as numbers, not as the rounded text of the tables. A row
        // without an interval has null at both ends, so a reader can tell a missing interval from
        // one at zero.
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

namespace {

using run_group = std::pair<std::string, std::vector<std::optional<summary>>>;

// Each carrier's throughput in the baseline, with every run's summary of it;
// top the highest of them.
std::vector<run_group> throughput_groups(const comparison_report& report, double& top)
{
    // Both tests are needed: the figure must be of the whole contender, and its quantity one of
    // the two throughputs.
    const auto is_throughput = [](const figure& f) {
        return f.who == role::whole && (f.what == quantity::throughput || f.what == quantity::total_throughput);
    };
    std::vector<run_group> groups;
    // The baseline's figures decide which groups exist and in what order; a throughput found only
    // in another run gets no group. The report must hold at least one run, as front() on an empty
    // vector is undefined.
    for (const figure& f : report.runs.front().figures) {
        if (!is_throughput(f))
            continue;
        std::vector<std::optional<summary>> per_run;
        for (const run_record& r : report.runs) {
            // Figures are matched between runs by name. A figure that is absent or has no values
            // gives an empty optional, so per_run always has one entry a run and its index stays
            // the run's index.
            const figure* mine = r.find(f.name);
            per_run.push_back(mine && !mine->values.empty() ? std::optional<summary>(summarize(mine->values, rounds_kind_of(r)))
                                                            : std::nullopt);
            // The axis must reach the highest round and not just the highest median, because the
            // whiskers are drawn out to the max.
            if (per_run.back())
                top = std::max(top, per_run.back()->max);
        }
        // Where the name is used and holds no ": ", rfind gives npos and substr keeps the whole
        // name.
        const std::size_t c = f.contender;
        const run_record& base = report.runs.front();
        // A record from before figures named their contender: its name up to the quantity.
        groups.emplace_back(c < base.contenders.size() ? base.contenders[c].label : f.name.substr(0, f.name.rfind(": ")),
            per_run);
    }
    return groups;
}

} // namespace

std::string compare_svg(const comparison_report& report)
{
    double top = 0;
    // This call also fills top, so it has to come before the axis is scaled.
    const std::vector<run_group> groups = throughput_groups(report, top);
    // A colour a run: five people tell apart, then hues a golden angle apart,
    // never the grey of min to max nor the red of a failure.
    const auto colour = [](int i) {
        static const char* const first[] = {"#2e86c1", "#e67e22", "#27ae60", "#8e44ad", "#b7950b"};
        if (i < 5)
            return std::string(first[i]);
        // Run 5 gives 685 % 360 = 325 and keeps it. Run 8 gives 1096 % 360 = 16, which is too near
        // red and moves to 56; a hue of 350 would wrap round to 30. The hues that come out lie
        // from 20 to 340.
        const int hue = (i * 137) % 360;
        return "hsl(" + std::to_string(hue < 20 || hue > 340 ? (hue + 40) % 360 : hue) + ",65%,42%)";
    };
    // Placement is added to the legend only where some run's differs from the baseline's;
    // otherwise it would repeat the same words in each entry.
    const bool placements_differ = std::any_of(report.runs.begin(), report.runs.end(),
        [&](const run_record& r) { return r.placement != report.runs.front().placement; });
    const int runs = static_cast<int>(report.runs.size());
    const int bar_h = 14;
    // A group has one 14-pixel bar a run and 12 pixels of gap: three runs take 14 * 3 + 12 = 54.
    const int group_h = bar_h * runs + 12;
    double longest = 0;
    // These two choose the words on whiskers in the title. The first starts true and one summary
    // without an interval clears it; the second starts false and one range reaching beyond its
    // interval sets it. A run with no summary changes neither.
    bool every_interval = true;
    bool range_shown = false;
    for (const auto& [label, per_run] : groups) {
        longest = std::max(longest, text_width(label, 12));
        for (const auto& s : per_run) {
            every_interval = every_interval && (!s || s->ci);
            range_shown = range_shown
                || (s && range_beyond_interval(s->min, s->max, s->ci ? &s->ci->low : nullptr, s->ci ? &s->ci->high : nullptr));
        }
    }
    // Labels end 8 pixels left of the plot, so the margin grows with the longest one: a text 350
    // wide gives 370, while anything up to 280 stays at the least width of 300.
    const int label_w = std::max(300, static_cast<int>(std::ceil(longest)) + 20);
    const int plot_w = 440;
    const int width = label_w + plot_w + 90;
    std::vector<std::pair<std::string, std::string>> legend;
    for (int i = 0; i < runs; ++i) {
        const run_record& r = report.runs[static_cast<std::size_t>(i)];
        legend.emplace_back(colour(i), report.files[static_cast<std::size_t>(i)] + (i == 0 ? " (baseline)" : "")
                + ": Linux " + r.machine.kernel + ", " + r.machine.processor + ", " + r.date
                + (placements_differ ? ", " + r.placement : ""));
    }
    // The legend is laid out before anything below it, since the plot's top and so every later
    // height depend on how tall it came out.
    const placed_chart key = draw_legend(12, 30, legend, width - 24);
    const int head = 50 + key.height;
    const int plot_bottom = head + group_h * static_cast<int>(groups.size());
    const int height = plot_bottom + 40;
    // The plot spans label_w to label_w + 440 across. The scale's max is at least top, which keeps
    // the highest round inside it.
    const value_axis axis{scale_for(top), static_cast<double>(label_w), static_cast<double>(label_w + plot_w), head - 4.0,
        static_cast<double>(plot_bottom)};

    std::string svg = svg_text(12, 22, "Throughput, GB/s (median; " + whiskers_words(every_interval, range_shown) + ")",
        "font-size=\"15\" font-weight=\"bold\"");
    svg += key.svg;
    svg += draw_axis_across(axis, "GB/s");
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const int y0 = head + group_h * static_cast<int>(g);
        svg += svg_text(label_w - 8, y0 + group_h / 2 + 4, groups[g].first, "text-anchor=\"end\"");
        for (int i = 0; i < runs; ++i) {
            const auto& s = groups[g].second[static_cast<std::size_t>(i)];
            // Skipping leaves this run's slot blank, because y is worked out from i and not from
            // the bars drawn so far. Bars therefore stand in the same order in each group.
            if (!s)
                continue;
            const int y = y0 + bar_h * i;
            // The bar is 2 pixels shorter than its slot and starts 1 down, which leaves a thin gap
            // between neighbours. Its width is the median's place on the axis less the plot's left
            // edge.
            svg += "<rect x=\"" + std::to_string(label_w) + "\" y=\"" + std::to_string(y + 1) + "\" width=\""
                + svg_num(axis.at(s->median) - label_w) + "\" height=\"" + std::to_string(bar_h - 2) + "\" fill=\""
                + colour(i) + "\"/>\n";
            // The whiskers come before the number because the number's place is taken from right
            // once they are drawn, 4 pixels further on.
            double right = 0;
            svg += draw_whiskers(axis, y + bar_h / 2.0, 3,
                {s->min, s->max, s->ci ? &s->ci->low : nullptr, s->ci ? &s->ci->high : nullptr}, right);
            svg += svg_text(right + 4, y + 11, fixed(s->median, decimals("GB/s", uncertainty(*s))),
                "font-size=\"10\" fill=\"#222\"");
        }
    }
    return svg_document(width, height, "pipebench compare: throughput of each carrier, run by run", svg, 12);
}


// Builds the lines in a fixed order: slower, inconclusive, not judged, missing. The verdicts are
// already made in gate; percent only appears in the wording and the heading here.
block gate_block(const gate_verdict& gate, double percent, const std::string& only)
{
    const std::string shown = plain_number(percent);
    const std::string margin = "by more than " + std::string(shown) + "%";
    std::vector<std::string> lines;
    for (const std::string& s : gate.slower)
        lines.push_back("slower " + margin + ": " + s);
    for (const std::string& s : gate.inconclusive)
        lines.push_back("inconclusive, slower but its interval reaches inside " + std::string(shown) + "%: " + s);
    for (const std::string& s : gate.unjudged)
        lines.push_back("not judged: " + s);
    for (const std::string& s : gate.missing)
        lines.push_back("missing from the runs compared: " + s);
    // "Nothing slower" is said only when all four lists are empty, so a row not judged or missing
    // is enough to withhold it. The test must stay ahead of the closing line, which is added in
    // either case and would make lines non-empty.
    if (lines.empty())
        lines.push_back("nothing slower " + margin);
    // What a pass is worth: the rows it could not judge, and the least it could catch.
    lines.push_back(gate_worth("judged every row", gate.unjudged.size(), gate.catches_percent));
    return {block::kind::list, gate_heading(percent, only), lines, {}};
}
