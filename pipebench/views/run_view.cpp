/*
 * Lays out one run twice over, as a document of blocks with a flat CSV table beside it, and as an
 * SVG bar chart. run_document starts with what run_headline returns, shows figures as a table and
 * comparisons as sentences, and adds a numeric row for each comparison to the CSV data. Rows from
 * summary_row pass through with_point before the next is added, because columns and cells match by
 * position alone. run_svg lets bars_of choose and label the bars first, since the label column,
 * the axis and its break all depend on them, then draws downwards and learns the total height from
 * run_chart_foot last.
 */
#include "views/run_view.h"

#include "analysis/run_analysis.h"
#include "measure/sweeps.h"
#include "model/units.h"
#include "views/captions.h"
#include "views/svg.h"
#include "views/sweep_view.h"

#include <algorithm>
#include <cstdio>
#include <cmath>

namespace {

// Where a point's columns stand in the figures' table: after the unit.
constexpr long POINT_COLUMN = 2;

// The column has two CSV names, ci_low and ci_high, so the cell carries two parts even without an
// interval. The two empty strings keep min, max and what follows under their own names.
cell interval_cell(const summary& s, int decimals)
{
    if (!s.ci)
        return {"", {"", ""}};
    // A person reads one text and a program two numbers: an interval of 1.10 to 1.14 at two
    // decimals gives the parts 1.10 and 1.14.
    return {interval_text(*s.ci, decimals), {fixed(s.ci->low, decimals), fixed(s.ci->high, decimals)}};
}

// One row of the figures' table: a figure or a comparison, summarised.
std::vector<cell> summary_row(const std::string& name, const std::string& unit, const summary& s, int d,
    const std::string& placement, const std::string& mark)
{
    // Nine cells in the order of the nine columns that figures_table starts with; a column added
    // or moved there must be added or moved here too.
    return {{name}, {unit}, {fixed(s.median, d)}, interval_cell(s, d), {fixed(s.min, d)}, {fixed(s.max, d)},
        {std::to_string(s.n)}, {placement}, {mark}};
}

table figures_table(bool sweeps)
{
    // Rounds and placement are marked as not shown, so they reach only the CSV. The last column
    // has no header, so a table shows it only when some row has a mark.
    table t{{{"figure", false, {"figure"}}, {"unit", false, {"unit"}}, {"median", true, {"median"}},
                {"95% CI", true, {"ci_low", "ci_high"}}, {"min", true, {"min"}}, {"max", true, {"max"}},
                {"rounds", true, {"rounds"}, false}, {"placement", false, {"placement"}, false},
                {"", false, {"mark"}}},
        {}};
    // A point's parameter and value, for a program; a person reads the sweep's own table.
    if (sweeps)
        t.columns.insert(t.columns.begin() + POINT_COLUMN,
            {{"parameter", false, {"sweep_parameter"}, false}, {"value", true, {"sweep_value"}, false}});
    return t;
}

// The cells of a row's point, where the run has sweeps: empty for a figure of no point.
void with_point(std::vector<cell>& row, const run_record& record, std::size_t contender)
{
    // The same condition decides whether figures_table adds its two columns, so a row grows by two
    // cells exactly when the header does.
    if (record.sweep_points.empty())
        return;
    // A null point still inserts two cells, both empty, which keeps the row as wide as its table.
    const sweep_point* p = record.point_of(contender);
    // The row must already hold its name and unit: name, unit, median becomes name, unit,
    // parameter, value, median. Inserting twice would shift the figures out of their columns.
    row.insert(row.begin() + POINT_COLUMN,
        {cell{p ? parameter_info(p->what).axis.name : ""}, cell{p ? std::to_string(p->value) : ""}});
}

block list_of(const std::string& heading, const std::vector<std::string>& lines)
{
    return {block::kind::list, heading, lines, {}};
}

// What the gate found, a line a contender, and what it could have caught.
block gate_block(const run_record& record, const analysis& a)
{
    // The verdicts come from judge_run; what follows only words them, so the text cannot disagree
    // with the gate's own decision.
    const run_gate g = judge_run(record, a);
    const std::string margin = plain_number(record.gate_percent) + "%";
    std::vector<std::string> lines;
    for (const gate_row& row : g.rows) {
        const std::string said = gate_line(record, a, row);
        // A contender within the margin adds no line, which lets an empty list below stand for a
        // gate that found nothing to report.
        switch (row.verdict) {
        case gate_call::slower: lines.push_back("slower by more than " + margin + ": " + said); break;
        case gate_call::inconclusive:
            lines.push_back("inconclusive, its interval holds the " + margin + " margin: " + said);
            break;
        case gate_call::unjudged: lines.push_back("not judged: " + said + ": too few rounds for an interval"); break;
        case gate_call::within: break;
        }
    }
    // Two cases leave the list empty: no rows at all, or rows that all lie within the margin. They
    // are told apart so that a gate with nothing to judge does not read as a pass.
    if (lines.empty())
        lines.push_back(g.rows.empty() ? "no contender to judge" : "nothing slower by more than " + margin);
    // What a pass is worth: the rows it could not judge, and the least it could catch.
    // Which rows it judged, by name: under --baseline of a filter not every
    // contender of the run is one.
    std::string judged;
    for (const gate_row& row : g.rows)
        if (row.verdict != gate_call::unjudged)
            judged += (judged.empty() ? "" : ", ") + row.name;
    // This line is added whatever was found, after the check for an empty list; added earlier, it
    // would keep the "nothing slower" line from ever appearing.
    lines.push_back(gate_worth(judged.empty() ? "judged no contender" : "judged " + judged, g.unjudged, g.catches_percent));
    // One arm is a stored label and the other a temporary, so the conditional makes a string of
    // its own, and the const reference keeps it alive until the return.
    const std::string& base = record.baseline_contender < record.contenders.size()
        ? record.contenders[record.baseline_contender].label
        : std::string("the baseline");
    return list_of(gate_heading(record.gate_percent, record.gate_only, base), lines);
}

} // namespace

// Gives no lines when the baseline's index is out of range or the baseline has no throughput
// figure of its own. Callers test for empty rather than expect a first line.
std::vector<std::string> run_headline(const run_record& record, const analysis& a)
{
    std::vector<std::string> lines;
    const std::size_t base = record.baseline_contender;
    if (base >= record.contenders.size())
        return lines;
    // The unit goes inside the bracket after the interval. The throughput line passes an empty
    // one, as its unit already stands after the median.
    const auto interval_words = [](const summary& s, int d, const std::string& unit) {
        return s.ci ? " (95% CI " + interval_text(*s.ci, d) + unit + ")"
                    : std::string(" (too few rounds for an interval)");
    };
    // The fastest yardstick's throughput is the ceiling, as the chart draws it.
    const figure_summary* ceiling = nullptr;
    // One pass does two jobs: it writes the baseline's line and finds the yardstick with the
    // highest median. On a tie the first one found stays, and the pointer refers into the
    // analysis, so nothing is copied.
    for (const figure_summary& f : a.figures) {
        const std::size_t c = f.fig->contender;
        if (f.fig->contender == base && f.fig->what == quantity::throughput && f.fig->who == role::whole)
            lines.push_back(record.contenders[base].label + ": " + fixed(f.s.median, f.decimals) + " " + f.fig->unit
                + interval_words(f.s, f.decimals, ""));
        if (f.fig->what == quantity::throughput && f.fig->who == role::whole && c < record.contenders.size()
            && record.contenders[c].yardstick && (!ceiling || f.s.median > ceiling->s.median))
            ceiling = &f;
    }
    // Without the baseline's own throughput the comparisons would have nothing to stand on, so
    // they are dropped as well.
    if (lines.empty())
        return lines;
    // Yardsticks are skipped here because the fastest of them is told below as a share of the
    // ceiling instead of a ratio.
    for (const comparison_summary& c : a.comparisons) {
        if (c.series->subject != base || c.series->baseline >= record.contenders.size()
            || record.contenders[c.series->baseline].yardstick)
            continue;
        lines.push_back("against " + c.series->baseline_name + ": " + headline_comparison(record, c));
    }
    // How much of the ceiling the pipe reaches: its time against the ceiling's,
    // inverted, with the interval that ratio has.
    for (const comparison_summary& c : a.comparisons) {
        // A median of zero or less has no usable inverse, so it is passed over before the division
        // below.
        if (!ceiling || c.series->subject != base || c.series->baseline != ceiling->fig->contender
            || c.s.median <= 0)
            continue;
        // The ratio is of times and the share is of throughput, so it is inverted and its ends
        // change places. A ratio of 1.25 with interval 1.20 to 1.30 becomes 80%, from 100 / 1.30 =
        // 77% to 100 / 1.20 = 83%.
        summary share = c.s;
        share.median = 100 / c.s.median;
        // A low end at or below zero would give no finite upper bound for the share, so the
        // interval is dropped and the median stands alone.
        if (c.s.ci && c.s.ci->low > 0)
            share.ci = interval{100 / c.s.ci->high, 100 / c.s.ci->low};
        else
            share.ci.reset();
        lines.push_back("against the zero-copy ceiling, " + fixed(ceiling->s.median, ceiling->decimals) + " "
            + ceiling->fig->unit + " (" + record.contenders[ceiling->fig->contender].label + "): "
            + fixed(share.median, 0) + "% of it" + interval_words(share, 0, "%"));
    }
    return lines;
}

// Looks for the comparison of this contender with the run's baseline and words it as the
// comparisons' list does. With none to find, the name alone is returned, so a gate row still has
// something to say.
std::string gate_line(const run_record& record, const analysis& a, const gate_row& row)
{
    for (const comparison_summary& c : a.comparisons)
        if (c.series->subject == row.contender && c.series->baseline == record.baseline_contender)
            return comparison_line(c);
    return row.name;
}

document run_document(const run_record& record, const analysis& a)
{
    document doc;
    // The answer is a block only when it has lines, so a run without a headline begins with the
    // machine and run lines.
    if (std::vector<std::string> answer = run_headline(record, a); !answer.empty()) {
        doc.blocks.push_back({block::kind::lines, "", std::move(answer), {}});
        doc.blocks.back().answer = true;
    }
    // run_chart_foot puts these same two lines in the chart's caption, which is why the block is
    // marked as told there.
    doc.blocks.push_back({block::kind::lines, "", {machine_line(record), run_line(record)}, {}});
    doc.blocks.back().told_by_chart = true;

    // The flag here and the test in with_point both read sweep_points, so header and rows agree on
    // their width.
    table figures = figures_table(!record.sweep_points.empty());
    for (const figure_summary& f : a.figures) {
        figures.rows.push_back(summary_row(
            f.fig->name, f.fig->unit, f.s, f.decimals, record.placement, mark_of(record, f.fig->contender)));
        with_point(figures.rows.back(), record, f.fig->contender);
    }
    // The copy has to come before the move below, which empties the local table. From here on the
    // two differ: rows added to the data reach only the CSV.
    doc.data = figures;
    doc.blocks.push_back({block::kind::grid, "", {}, std::move(figures)});

    std::vector<std::string> lines;
    for (const comparison_summary& c : a.comparisons) {
        lines.push_back(comparison_line(c));
        // The comparison's row reuses the figures' columns: the unit is the word ratio, and the
        // verdict takes the place of the mark.
        doc.data.rows.push_back(summary_row(c.series->subject_name + " / " + c.series->baseline_name, "ratio", c.s,
            c.decimals, record.placement, verdict_words(c.v)));
        // A ratio between two contenders belongs to no single point, but the call is still needed
        // to give the row its two extra cells when the run has sweeps.
        with_point(doc.data.rows.back(), record, NO_CONTENDER);
    }
    if (!lines.empty())
        doc.blocks.push_back(list_of("", lines));
    // A percentage of zero or less means that no gate was asked for, and then the document has no
    // gate block.
    if (record.gate_percent > 0)
        doc.blocks.push_back(gate_block(record, a));

    const std::vector<sweep_reading> sweeps = read_sweeps(record);
    for (block& b : sweep_blocks(sweeps))
        doc.blocks.push_back(std::move(b));
    // The sweeps' blocks are for reading; this second pass gives a program the same ratios, one
    // row per point that has something to be compared against.
    for (const sweep_reading& r : sweeps) {
        for (const sweep_row& row : r.rows) {
            if (!row.against)
                continue;
            // The digits follow the ratio's own uncertainty, worked out for each row, so two
            // points of one sweep may show different numbers of decimals.
            const int d = decimals("ratio", uncertainty(*row.against));
            doc.data.rows.push_back(
                summary_row(against_name(record, r, row), "ratio", *row.against, d, record.placement, row.mark));
            with_point(doc.data.rows.back(), record, row.contender);
        }
    }

    if (!record.checks.empty()) {
        table checks{{{"carrier"}, {"bytes checked"}}, {}};
        for (const carrier_check& c : record.checks) {
            checks.rows.push_back({{c.carrier}, {c.verdict}});
            // The row is sized from the columns, so it fits with and without the two for sweeps.
            // Only the ends are filled: the name under figure, the verdict under mark, with empty
            // cells between.
            std::vector<cell> row(doc.data.columns.size());
            row.front() = {"check " + c.carrier};
            row.back() = {c.verdict};
            doc.data.rows.push_back(std::move(row));
        }
        doc.blocks.push_back({block::kind::grid, "bytes checked against the block rule:", {}, std::move(checks), false});
    }
    std::vector<std::string> failures;
    for (const contender_failure& f : record.failures)
        failures.push_back(f.message);
    end_with_lists(doc, {{"failed:", failures}, {"notes:", record.notes}}, a);
    return doc;
}

namespace {

// The run chart's bars: each contender's throughput, each bar's label as long
// as it is, and the fastest yardstick, which is the ceiling.
struct run_bars {
    std::vector<const figure_summary*> bars;
    std::vector<std::string> labels;
    const figure_summary* ceiling = nullptr;
    double top = 0;
    bool every_interval = true;
};

// Takes whole-contender throughput and total throughput, in the order of the analysis. The bars
// point into that analysis, which must outlive the result.
run_bars bars_of(const run_record& record, const analysis& a)
{
    run_bars b;
    for (const figure_summary& f : a.figures) {
        const quantity q = f.fig->what;
        if (f.fig->who != role::whole || (q != quantity::throughput && q != quantity::total_throughput))
            continue;
        b.bars.push_back(&f);
        // The scale must hold the whiskers as well as the bars, so it follows the highest maximum
        // and not the highest median.
        b.top = std::max(b.top, f.s.max);
        const std::size_t c = f.fig->contender;
        if (c < record.contenders.size() && record.contenders[c].yardstick
            && (!b.ceiling || f.s.median > b.ceiling->s.median))
            b.ceiling = &f;
    }
    for (const figure_summary* f : b.bars) {
        const std::size_t c = f->fig->contender;
        std::string label = c < record.contenders.size() ? record.contenders[c].label : f->fig->name;
        // A contender can have both kinds of throughput; the suffix tells its two bars apart.
        if (f->fig->what == quantity::total_throughput)
            label += ", in all";
        const std::string mark = mark_of(record, c);
        b.labels.push_back(label + (mark.empty() ? "" : " (" + mark + ")"));
        // One bar without an interval is enough to turn this false, and the chart's title then
        // explains the whiskers as min to max.
        b.every_interval = b.every_interval && f->s.ci.has_value();
    }
    return b;
}

// Below the bars: the key of the colours drawn, the captions, then each
// sweep's chart; the chart's height at the end.
std::string run_chart_foot(const run_record& record, bool ceiling, bool any_bad, int width, int top, int& height)
{
    // The first entry is there for any chart, while the other two follow the flags, so the key
    // names no ceiling or failure that the chart lacks.
    std::vector<std::pair<std::string, std::string>> key{{BAR_COLOUR, "median of a contender"}};
    if (ceiling)
        key.emplace_back(CEILING_COLOUR, "the zero-copy ceiling (the fastest zero-copy pair), its bar and its line");
    if (any_bad)
        key.emplace_back(FAILED_COLOUR, "failed or not exact");
    const placed_chart legend = draw_legend(12, top, key, width - 24);
    std::string svg = legend.svg;
    // The legend's height is known only once its labels are wrapped, so the caption is placed
    // after it.
    const int caption_top = top + legend.height + 14;
    const caption_lines below = caption({machine_line(record), run_line(record)}, width - 24, 13);
    svg += draw_caption(below, 12, caption_top);
    // From here height is both the result and the running offset. With 400 here and sweep charts
    // of 300 and 250, they are moved down to 400 and 700 and the total ends at 950.
    height = caption_top + below.height() + 10;
    for (const sweep_reading& r : read_sweeps(record)) {
        const placed_chart chart = sweep_chart(record, r, width);
        svg += "<g transform=\"translate(0," + std::to_string(height) + ")\">\n" + chart.svg + "</g>\n";
        height += chart.height;
    }
    return svg;
}

} // namespace

std::string run_svg(const run_record& record, const analysis& a)
{
    const run_bars chosen = bars_of(record, a);
    const std::vector<const figure_summary*>& bars = chosen.bars;
    const std::vector<std::string>& labels = chosen.labels;
    const figure_summary* ceiling = chosen.ceiling;
    const double top = chosen.top;
    const bool every_interval = chosen.every_interval;
    // The labels' column is as wide as the longest.
    double longest = 0;
    for (const std::string& l : labels)
        longest = std::max(longest, text_width(l, 13));
    // At 13 px a character counts as 8.06 px, so a label of 40 characters needs 323 + 20 = 343 px;
    // up to 34 characters the 300 px minimum holds.
    const int label_w = std::max(300, static_cast<int>(std::ceil(longest)) + 20);
    const int plot_w = 440;
    const int row_h = 26;
    const int head = 54;
    const int width = label_w + plot_w + 60;
    const int plot_bottom = head + row_h * static_cast<int>(bars.size());
    // Where the bars end, the whiskers too: the widest gap between them breaks the axis.
    std::vector<std::pair<double, double>> ends;
    bool range_shown = false;
    for (const figure_summary* f : bars) {
        // An interval can reach past min or max, so each end takes the farther of the two. A break
        // chosen from these ends does not cut through a whisker.
        ends.emplace_back(std::min(f->s.min, f->s.ci ? f->s.ci->low : f->s.min),
            std::max(f->s.max, f->s.ci ? f->s.ci->high : f->s.max));
        range_shown = range_shown
            || range_beyond_interval(f->s.min, f->s.max, f->s.ci ? &f->s.ci->low : nullptr,
                f->s.ci ? &f->s.ci->high : nullptr);
    }
    value_axis axis{scale_for(top), static_cast<double>(label_w), static_cast<double>(label_w + plot_w), head - 6.0,
        static_cast<double>(plot_bottom)};
    axis.cut = break_for(ends, axis.from, axis.to);
    // Beyond the break, value_axis::at and the tick loop both read axis.scale, so it must become
    // the upper scale before anything is drawn. The lower scale stays in the cut.
    if (axis.cut)
        axis.scale = axis.cut->high;

    std::string svg = svg_text(12, 24, "Throughput, GB/s (median; " + whiskers_words(every_interval, range_shown) + ")",
        "font-size=\"16\" font-weight=\"bold\"");
    svg += draw_axis_across(axis, info(quantity::throughput).unit);
    bool any_bad = false;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const figure_summary& f = *bars[i];
        const int y = head + row_h * static_cast<int>(i);
        const std::size_t c = f.fig->contender;
        // Any mark makes the bar red, even on the ceiling's own bar, because the colour choice
        // below tests this first.
        const bool bad = !mark_of(record, c).empty();
        any_bad = any_bad || bad;
        svg += svg_text(label_w - 8, y + 17, labels[i], "text-anchor=\"end\"");
        svg += "<rect x=\"" + std::to_string(label_w) + "\" y=\"" + std::to_string(y + 4) + "\" width=\""
            + svg_num(axis.at(f.s.median) - label_w) + "\" height=\"" + std::to_string(row_h - 8) + "\" fill=\""
            + (bad ? FAILED_COLOUR : &f == ceiling ? CEILING_COLOUR : BAR_COLOUR) + "\"/>\n";
        // A bar through the break is cut there too.
        if (axis.cut && f.s.median > axis.cut->low.max)
            svg += "<rect x=\"" + svg_num(axis.cut->split + 6) + "\" y=\"" + std::to_string(y + 2) + "\" width=\""
                + svg_num(BREAK_PX - 12) + "\" height=\"" + std::to_string(row_h - 4) + "\" fill=\"white\"/>\n";
        double right = 0;
        // The call also sets right to the pixel where the whiskers end, so the value's text has to
        // be placed after it or it would overprint them.
        svg += draw_whiskers(axis, y + row_h / 2.0, row_h / 2.0 - 7,
            {f.s.min, f.s.max, f.s.ci ? &f.s.ci->low : nullptr, f.s.ci ? &f.s.ci->high : nullptr}, right);
        svg += svg_text(right + 6, y + 17, fixed(f.s.median, f.decimals), "fill=\"#222\"");
    }
    // Drawn after the bars so that the dashed line lies on top of them. It uses the same axis
    // position as the ceiling's bar, so it runs down that bar's end even past a break.
    if (ceiling) {
        const std::string x = svg_num(axis.at(ceiling->s.median));
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(head - 10) + "\" x2=\"" + x + "\" y2=\""
            + std::to_string(plot_bottom) + "\" stroke=\"" + CEILING_COLOUR + "\" stroke-dasharray=\"5,4\" stroke-width=\"2\"/>\n";
        svg += svg_text(axis.at(ceiling->s.median), head - 14, "zero-copy ceiling",
            std::string("text-anchor=\"end\" fill=\"") + CEILING_COLOUR + "\"");
    }
    // The key: only the colours drawn.
    int height = 0;
    // The 44 px clear the tick labels and the unit, which draw_axis_across puts 16 and 32 px below
    // the plot. The call sets height, which the document's size needs next.
    svg += run_chart_foot(record, ceiling != nullptr, any_bad, width, plot_bottom + 44, height);
    return svg_document(width, height, "pipebench: throughput of each carrier", svg);
}
