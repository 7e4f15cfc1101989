/*
 * Turns finished sweep readings into table and list blocks, an SVG chart and JSON, and names a
 * row's ratio. The reading's shape decides what is shown: a peak sweep compares rows with the best
 * one, while the other shape adds a figure for each pair and compares that with one pair. For the
 * chart, frame_of first fixes the scales from the rows and lines to be drawn. The curves and the
 * dashed line are then gathered as obstacles, and only after that are the lines drawn, because
 * placing a label needs the full set. Rows with a mark keep their place on the axis but give no
 * point.
 */
#include "views/sweep_view.h"

#include "analysis/run_analysis.h"
#include "model/units.h"
#include "views/captions.h"
#include "views/svg.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {

// "0.52x 0.50-0.55": the confidence is in the column's header.
std::string ratio_cell(const summary& s)
{
    // The digits are worked out once from the whole summary, so the median and its interval are
    // shown to the same precision.
    const int d = ratio_decimals(s);
    return fixed(s.median, d) + "x" + (s.ci ? " " + interval_text(*s.ci, d) : "");
}

} // namespace

std::string against_name(const run_record& record, const sweep_reading& reading, const sweep_row& row)
{
    // The row's contender is an index into the record. Where it lies past the end, the label is
    // made from the parameter's value instead, so the lookup never leaves the list.
    const std::string label = row.contender < record.contenders.size() ? record.contenders[row.contender].label
                                                                        : reading.axis.words(row.value);
    if (reading.shape == sweep_shape::peak)
        return label + ": throughput against " + top_words(reading) + " size (" + percent_words(reading.confidence) + " CI)";
    return label + ": throughput of each pair against one pair";
}

namespace {

cell interval_of(const std::optional<summary>& s, int d)
{
    // A missing summary and a summary without an interval both give an empty cell, which keeps the
    // later cells of the row under their own headers.
    if (!s || !s->ci)
        return {};
    return {interval_text(*s->ci, d)};
}

// The pointer to member lets one function serve the median, min and max columns. Without a summary
// the cell is empty rather than a zero, which would read as a measurement.
cell number(const std::optional<summary>& s, double summary::*member, int d)
{
    return s ? cell{fixed((*s).*member, d)} : cell{};
}

} // namespace

std::vector<block> sweep_blocks(const std::vector<sweep_reading>& readings)
{
    std::vector<block> blocks;
    for (const sweep_reading& r : readings) {
        table t;
        // This tells the shape, not whether the parameter is a size: the row's first cell asks
        // axis.sizes for that.
        const bool sizes = r.shape == sweep_shape::peak;
        // The headers must agree in number and order with the cells pushed below. A peak sweep has
        // seven: five common ones, the ratio and the mark. The other shape has nine, as the level
        // of each pair and its interval come before the ratio.
        if (sizes)
            t.columns = {{r.axis.axis}, {"GB/s", true}, {"95% CI", true}, {"min", true}, {"max", true},
                {"x " + top_words(r) + " (" + percent_words(r.confidence) + " CI)", true}, {""}};
        else
            t.columns = {{r.axis.name, true}, {"in all, GB/s", true}, {"95% CI", true}, {"min", true}, {"max", true},
                {"each, GB/s", true}, {"95% CI", true}, {"each against one pair (95% CI)", true}, {""}};
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const sweep_row& row = r.rows[i];
            const int d = row.decimals;
            std::vector<cell> cells{{r.axis.sizes ? size_words(row.value) : std::to_string(row.value)},
                number(row.level, &summary::median, d), interval_of(row.level, d), number(row.level, &summary::min, d),
                number(row.level, &summary::max, d)};
            if (!sizes) {
                cells.push_back(number(row.each, &summary::median, row.each_decimals));
                cells.push_back(interval_of(row.each, row.each_decimals));
            }
            // The order of the tests matters: the row that the others are compared with shows its
            // name, even if it also carries a ratio. A row with no ratio gets an empty cell.
            const std::string against = sizes && r.best == i ? top_words(r)
                : r.baseline_row == i                      ? "one pair"
                : row.against                              ? ratio_cell(*row.against)
                                                           : "";
            cells.push_back({against});
            cells.push_back({row.mark});
            t.rows.push_back(std::move(cells));
        }
        // Each reading gives two blocks in a row, the grid and then its lines, so the list's own
        // title stays empty.
        blocks.push_back({block::kind::grid, std::string(r.axis.name) + " sweep: " + r.axis.heading + ":", {}, std::move(t)});
        blocks.push_back({block::kind::list, "", r.lines, {}});
    }
    return blocks;
}

namespace {

// A line of the sweep chart: a level of each row, and its digits.
struct sweep_series {
    std::string name;
    std::string colour;
    // Both are pointers to members of a row, so the same drawing code can follow either summary
    // with the digits that belong to it.
    std::optional<summary> sweep_row::*of;
    int sweep_row::*digits;
};

// Where the sweep chart's plot stands, and where a value of the parameter
// and a throughput stand in it.
struct sweep_frame {
    // In SVG y grows downwards, so bottom is the larger number: the plot runs from 50 to 280. The
    // width and the parameter's ends are filled in by frame_of.
    int left = 70;
    int plot_w = 0;
    int top = 50;
    int bottom = 50 + 230;
    bool log_x = false;
    double low = 0; // the parameter's ends, as placed (their log where log_x)
    double high = 0;
    value_axis up{};

    double x_of(long long value) const
    {
        // The first and last points stand in from the edges, clear of the axis's labels.
        const double inset = 36;
        // The value must be above zero where log_x is set, since its logarithm is taken.
        const double x = log_x ? std::log2(static_cast<double>(value)) : static_cast<double>(value);
        // With plot_w 690 and values 1, 2, 4 on the log scale, low is 0 and high is 2, so the
        // points stand at 106, 415 and 724. With a single value high equals low, and the point
        // goes to the middle instead of dividing by zero.
        return high > low ? left + inset + (plot_w - 2 * inset) * (x - low) / (high - low) : left + plot_w / 2.0;
    }
    // The tag is left open so that the caller can add attributes such as a dash pattern; the
    // caller must close it with "/>".
    std::string vertical(double x, const std::string& stroke) const
    {
        return "<line x1=\"" + svg_num(x) + "\" y1=\"" + std::to_string(top) + "\" x2=\"" + svg_num(x) + "\" y2=\""
            + std::to_string(bottom) + "\" stroke=\"" + stroke + "\"";
    }
};

// A point's label: the first line's above its band, the second's below; else
// the first place around the point that no curve or line crosses.
std::string point_label(const sweep_frame& f, double x, const summary& v, bool first_line, const std::string& label,
    const std::vector<segment>& obstacles)
{
    const double y = f.up.at(v.median);
    // The label clears the band, not just the point: the interval where there is one, else min to
    // max. The gap below is larger because text stands up from its baseline.
    const double over = f.up.at(v.ci ? v.ci->high : v.max) - 6;
    const double under = f.up.at(v.ci ? v.ci->low : v.min) + 14;
    const struct {
        double x, y;
        anchor a;
    } places[] = {{x, first_line ? over : under, anchor::middle}, {x, first_line ? under : over, anchor::middle},
        {x + 8, over, anchor::start}, {x - 8, over, anchor::end}, {x + 8, under, anchor::start},
        {x - 8, under, anchor::end}, {x + 9, y + 4, anchor::start}, {x - 9, y + 4, anchor::end}};
    // A place is clear when the label's box stays between the plot's sides, rises at most 14 above
    // its top and is crossed by no obstacle.
    const auto clear = [&](double px, double py, anchor a) {
        const text_box b = box_of(px, py, label, 11, a);
        return b.left >= f.left && b.right <= f.left + f.plot_w && b.top >= f.top - 14
            && std::none_of(obstacles.begin(), obstacles.end(), [&](const segment& o) { return crosses(o, b); });
    };
    // If no place is clear the first one stands, so a label is drawn even where it must overlap
    // something.
    auto chosen = places[0];
    for (const auto& p : places)
        if (clear(p.x, p.y, p.a)) {
            chosen = p;
            break;
        }
    return svg_text(chosen.x, chosen.y, label, std::string(anchor_attribute(chosen.a)) + " font-size=\"11\" fill=\"#222\"");
}

// One line of the chart: its band, its medians joined, its points labelled;
// "" where no row has a value of it.
std::string draw_series(const sweep_frame& f, const sweep_reading& r, const sweep_series& s, bool first_line,
    const std::vector<segment>& obstacles)
{
    std::string upper;
    std::string lower;
    std::string medians;
    for (const sweep_row& row : r.rows) {
        const auto& v = row.*(s.of);
        if (!v || !row.mark.empty())
            continue;
        const std::string x = svg_num(f.x_of(row.value));
        upper += x + "," + svg_num(f.up.at(v->ci ? v->ci->high : v->max)) + " ";
        // The lower edge is built by prepending, so it runs right to left. For points a, b, c the
        // polygon goes a b c along the top and c b a back; in the same order as the top it would
        // cross itself.
        lower = x + "," + svg_num(f.up.at(v->ci ? v->ci->low : v->min)) + " " + lower;
        medians += x + "," + svg_num(f.up.at(v->median)) + " ";
    }
    if (medians.empty())
        return "";
    std::string svg = "<polygon points=\"" + upper + lower + "\" fill=\"" + s.colour + "\" fill-opacity=\"0.2\" stroke=\"none\"/>\n";
    svg += "<polyline points=\"" + medians + "\" fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"2\"/>\n";
    // A second pass, because SVG paints later elements over earlier ones: the dots and labels must
    // come after the band and the line.
    for (const sweep_row& row : r.rows) {
        const auto& v = row.*(s.of);
        if (!v || !row.mark.empty())
            continue;
        const double x = f.x_of(row.value);
        svg += "<circle cx=\"" + svg_num(x) + "\" cy=\"" + svg_num(f.up.at(v->median)) + "\" r=\"4\" fill=\"" + s.colour
            + "\"/>\n";
        svg += point_label(f, x, *v, first_line, fixed(v->median, row.*(s.digits)), obstacles);
    }
    return svg;
}

// What every curve's labels must keep off: each curve's segments.
void add_curves(const sweep_frame& f, const sweep_reading& r, const std::vector<sweep_series>& lines,
    std::vector<segment>& obstacles)
{
    for (const sweep_series& s : lines) {
        std::optional<std::pair<double, double>> last;
        for (const sweep_row& row : r.rows) {
            const auto& v = row.*(s.of);
            // The same rows are left out as in draw_series, so a segment spans the gap just as the
            // drawn line does. A lone point gives no segment.
            if (!v || !row.mark.empty())
                continue;
            const std::pair<double, double> at{f.x_of(row.value), f.up.at(v->median)};
            if (last)
                obstacles.push_back({last->first, last->second, at.first, at.second});
            last = at;
        }
    }
}

// Where the sides ran at the most pairs (where they found processors of their
// own or not), said only where it differs from the chart above's caption.
std::vector<std::string> sweep_caption(const run_record& record, const sweep_reading& r, bool against_best)
{
    std::string where = run_line(record);
    if (!against_best && !r.rows.empty() && r.rows.back().contender < record.contenders.size()) {
        const std::string label = record.contenders[r.rows.back().contender].label + ": ";
        // Both rfind calls with position 0 test for a prefix. With placement "P", a run line "P,
        // rest" and a note "L: Q", the caption becomes "L: Q, rest".
        for (const std::string& note : record.notes)
            if (note.rfind(label, 0) == 0 && where.rfind(record.placement, 0) == 0)
                where = note + where.substr(record.placement.size());
    }
    return where == run_line(record) ? std::vector<std::string>{} : std::vector<std::string>{where};
}

// The frame of a sweep's rows: across, the parameter on a log scale for sizes
// and for values that double (1, 2, 4 pairs), else evenly; up, GB/s from 0.
sweep_frame frame_of(const sweep_reading& r, const std::vector<sweep_series>& lines, int width, bool& every_interval)
{
    sweep_frame f;
    f.plot_w = width - f.left - 40;
    // Doubling needs at least three rows, as two would pass on a single step. 1, 2, 4 passes; 1,
    // 2, 3 fails at 3, which is not 2 * 2, and stays evenly spaced.
    bool doubling = !r.axis.sizes && r.rows.size() > 2;
    for (std::size_t i = 1; i < r.rows.size() && doubling; ++i)
        doubling = r.rows[i].value == 2 * r.rows[i - 1].value;
    f.log_x = r.axis.sizes || doubling;
    double peak = 0;
    every_interval = true;
    for (const sweep_row& row : r.rows) {
        const double x = f.log_x ? std::log2(static_cast<double>(row.value)) : static_cast<double>(row.value);
        // The first row sets both ends, since starting from 0 would stretch the axis to a value no
        // row has. Marked rows count here because they are labelled on the axis too, but they do
        // not raise the peak.
        f.low = &row == &r.rows.front() ? x : std::min(f.low, x);
        f.high = &row == &r.rows.front() ? x : std::max(f.high, x);
        for (const sweep_series& s : lines)
            if (const auto& v = row.*(s.of); v && row.mark.empty()) {
                peak = std::max(peak, v->ci ? v->ci->high : v->max);
                // One drawn summary without an interval is enough to turn this false, and the
                // chart's title then says "min to max".
                every_interval = every_interval && v->ci.has_value();
            }
    }
    f.up = {scale_for(peak), static_cast<double>(f.bottom), static_cast<double>(f.top), static_cast<double>(f.left),
        static_cast<double>(f.left + f.plot_w)};
    return f;
}

} // namespace

placed_chart sweep_chart(const run_record& record, const sweep_reading& r, int width)
{
    const bool sizes = r.axis.sizes;
    const bool against_best = r.shape == sweep_shape::peak;
    std::vector<sweep_series> lines{{against_best ? "throughput" : "in all", "#2e86c1", &sweep_row::level, &sweep_row::decimals}};
    // Both lines must be in the list before frame_of runs, because the vertical scale has to hold
    // the highest of them.
    if (!against_best)
        lines.push_back({"each pair", "#e67e22", &sweep_row::each, &sweep_row::each_decimals});
    bool every_interval = true;
    const sweep_frame f = frame_of(r, lines, width, every_interval);
    const int left = f.left;
    const int plot_w = f.plot_w;
    const int top = f.top;
    const int bottom = f.bottom;

    std::string svg = svg_text(12, 24,
        std::string(r.axis.name) + " sweep: throughput, GB/s, by " + r.axis.axis + (f.log_x ? " (log scale)" : "")
            + "; band: " + (every_interval ? "95% interval" : "min to max"),
        "font-size=\"16\" font-weight=\"bold\"");
    svg += draw_axis_up(f.up, info(r.axis.level).unit);
    for (const sweep_row& row : r.rows) {
        const double x = f.x_of(row.value);
        svg += f.vertical(x, "#eee") + "/>\n";
        svg += svg_text(x, bottom + 16, sizes ? size_words(row.value) : std::to_string(row.value),
            "text-anchor=\"middle\" fill=\"#444\"");
        // Only the part of the mark before its first colon fits here: "a: b" shows as "a". Without
        // a colon, find gives npos and the whole mark is shown.
        if (!row.mark.empty())
            svg += svg_text(x, bottom - 6, "\u00d7 " + row.mark.substr(0, row.mark.find(':')),
                "text-anchor=\"middle\" fill=\"#c0392b\"");
    }
    svg += svg_text(left + plot_w / 2.0, bottom + 34, r.axis.axis, "text-anchor=\"middle\" fill=\"#444\"");
    // The line where the curve flattens: not at the first size (it is flat
    // throughout), nor at the last when that is the best (still rising).
    std::vector<std::size_t> read;
    for (std::size_t i = 0; i < r.rows.size(); ++i)
        if (r.rows[i].level && r.rows[i].mark.empty())
            read.push_back(i);
    // What a point's label must keep off: every curve and the dashed line.
    std::vector<segment> obstacles;
    int notes_h = 0;
    // A set flattens_at needs at least one entry in read, whose front and back are used here. With
    // rows 0 to 4 read and row 4 the best, flattening at 3 draws the line, but at 0 or 4 it does
    // not.
    if (r.flattens_at && *r.flattens_at != read.front() && !(*r.flattens_at == read.back() && r.best == read.back())) {
        const double at = f.x_of(r.rows[*r.flattens_at].value);
        // Its own colour: grey is the min to max of the bars above.
        svg += f.vertical(at, "#8e44ad") + " stroke-dasharray=\"5,4\"/>\n";
        obstacles.push_back({at, static_cast<double>(top), at, static_cast<double>(bottom)});
        // Said under the axis, where no curve runs.
        svg += svg_text(left, bottom + 54,
            "dashed line: within the noise of " + top_words(r) + " from " + r.axis.words(r.rows[*r.flattens_at].value) + " on",
            "font-size=\"11\" fill=\"#8e44ad\"");
        // Makes room for the note: the caption then starts at 358 instead of 340.
        notes_h = 18;
    }
    // This must come before the first draw_series, or the first line's labels could land on the
    // second line's curve.
    add_curves(f, r, lines, obstacles);
    std::vector<std::pair<std::string, std::string>> legend;
    // An empty result means the line had no point to draw, so it gets no legend entry either. The
    // flag for k == 0 puts the first line's labels above and the other's below by preference.
    for (std::size_t k = 0; k < lines.size(); ++k)
        if (const std::string drawn = draw_series(f, r, lines[k], k == 0, obstacles); !drawn.empty()) {
            svg += drawn;
            legend.emplace_back(lines[k].colour, lines[k].name);
        }
    // Top left: the total rises from there, and each pair stays low.
    if (legend.size() > 1)
        svg += draw_legend(left + 12, top + 6, legend, plot_w - 24).svg;
    // The machine and the run are in the caption of the chart above; only
    // where this sweep's sides ran differently is said again.
    const caption_lines below = caption(sweep_caption(record, r, against_best), width - 24);
    svg += draw_caption(below, 12, bottom + 60 + notes_h);
    return {svg, bottom + 60 + notes_h + below.height() + 14};
}

// The ordered type keeps keys in the order they are inserted here, so moving a line changes the
// output.
nlohmann::ordered_json sweeps_json(const std::vector<sweep_reading>& readings)
{
    using json = nlohmann::ordered_json;
    // A missing summary becomes null instead of dropping its key, and so does a missing interval's
    // bound, so points of one shape keep the same keys.
    const auto of = [](const std::optional<summary>& s) {
        if (!s)
            return json(nullptr);
        return json{{"median", s->median}, {"min", s->min}, {"max", s->max},
            {"ci_low", s->ci ? json(s->ci->low) : json(nullptr)}, {"ci_high", s->ci ? json(s->ci->high) : json(nullptr)}};
    };
    json all = json::array();
    for (const sweep_reading& r : readings) {
        json points = json::array();
        for (const sweep_row& row : r.rows) {
            json point{{"contender", row.contender}, {"value", row.value}, {"mark", row.mark}};
            // The key is looked up from the axis's level, so it follows the quantity that was
            // swept.
            point[info(r.axis.level).key] = of(row.level);
            if (r.shape == sweep_shape::scaling)
                point["each_throughput"] = of(row.each);
            point[r.shape == sweep_shape::peak ? "against_best" : "each_against_one_pair"] = of(row.against);
            points.push_back(std::move(point));
        }
        // Row indices are turned into the parameter's values, which a reader can match with a
        // point's "value"; an unset index gives null.
        const auto value_at = [&](const std::optional<std::size_t>& i) { return i ? json(r.rows[*i].value) : json(nullptr); };
        json one{{"parameter", r.axis.name}, {"points", points}};
        // The keys differ by shape: a reader should look for "best" or "baseline" before relying
        // on the rest.
        if (r.shape == sweep_shape::peak) {
            one["confidence"] = r.confidence;
            one["best"] = value_at(r.best);
            one["flattens_at"] = value_at(r.flattens_at);
        } else {
            one["baseline"] = r.baseline;
        }
        one["reading"] = r.lines;
        all.push_back(std::move(one));
    }
    return all;
}

