/*
 * Renders a history of saved runs as a document, as JSON, as an SVG of trend charts, and as a
 * block with the gate's verdict. For each series it takes the reading already made (segments,
 * change points and their causes) and words or draws it, finding no change point itself. A series
 * numbers its own runs from 0, and its medians, intervals, segment ends and change points all
 * count in those numbers; run_at turns such a number into a saved run. Text that came from the
 * store passes through shown() before it reaches the document, the gate block or the chart, and
 * new output of that kind has to do the same.
 */
#include "views/history_view.h"

#include "model/outside_text.h"
#include "model/units.h"
#include "views/svg.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {

const char* NO_RUN_SAID = "(no date)";

// Text a store brought (file names, and the machines, kernels, versions and
// command lines of records others wrote) as a terminal or a page may show it:
// a control byte could move the cursor or retitle the window, so those and
// the bytes beyond ASCII become '?'.
std::string shown(const std::string& text)
{
    return printable(text) ? text : excerpt(text, std::string::npos);
}

void show_cells(std::vector<cell>& row)
{
    // A cell may hold its words in text or in parts, as the interval cells do, so both are gone
    // through.
    for (cell& c : row) {
        c.text = shown(c.text);
        for (std::string& part : c.parts)
            part = shown(part);
    }
}

// Every word of a block as shown: the tables, the CSV and the page take it from here.
void show_block(block& b)
{
    // Column titles are left as they are: in the tables of this file they are fixed words, not
    // text from a store.
    b.heading = shown(b.heading);
    for (std::string& line : b.lines)
        line = shown(line);
    for (std::string& line : b.brief)
        line = shown(line);
    for (std::vector<cell>& row : b.grid.rows)
        show_cells(row);
}

// "2026-12-20": the day of a run, as the answer says it.
std::string day_of(const std::string& date)
{
    // A date of ten characters or more is cut to its first ten, a shorter one is kept whole, and
    // an empty one becomes the "(no date)" words.
    return date.size() >= 10 ? date.substr(0, 10) : date.empty() ? NO_RUN_SAID : date;
}

const saved_run& run_at(const history_report& r, const history_series& s, std::size_t k)
{
    // Two indexes are at work: k counts within the series, and s.runs[k] is the place in the
    // report's runs. With s.runs holding 0, 2 and 5, k = 1 gives the report's run 2. Using k
    // directly on r.runs would pick the wrong run as soon as a series skips one.
    return r.runs[s.runs[k]];
}

// A segment's level with the digits the spread of its runs supports.
std::string level_text(const history_series& s, const level_segment& seg)
{
    double sum = 0, squares = 0;
    // Both ends of a segment are included, hence the + 1: runs 4 to 9 are six runs.
    const std::size_t n = seg.last - seg.first + 1;
    for (std::size_t k = seg.first; k <= seg.last; ++k) {
        sum += s.medians[k];
        squares += s.medians[k] * s.medians[k];
    }
    const double mean = sum / static_cast<double>(n);
    // For medians 10, 12 and 14 the sum is 36 and the squares add to 440, so the variance is (440
    // - 3 * 144) / 2 = 4 and sd is 2. Rounding can bring the difference just below zero when the
    // medians are nearly equal, and the max with 0 keeps sqrt from giving NaN. A single run has no
    // spread, and dividing by n - 1 would divide by zero.
    const double sd = n > 1 ? std::sqrt(std::max(0.0, (squares - static_cast<double>(n) * mean * mean) / static_cast<double>(n - 1))) : 0;
    // Twice the standard error of the mean: in the same example 2 * 2 / sqrt(3), about 2.3. It
    // only chooses the digits; the number printed is the segment's own level, not this mean.
    const double uncertainty = n > 1 ? 2 * sd / std::sqrt(static_cast<double>(n)) : 0;
    // A ratio's unit follows the number directly, while any other unit is set off by a space.
    if (s.ratio)
        return fixed(seg.level, decimals("ratio", uncertainty, seg.level)) + s.unit;
    return fixed(seg.level, decimals(s.unit, uncertainty, seg.level)) + " " + s.unit;
}

std::string causes_text(const std::vector<std::string>& causes)
{
    // An empty list still yields words, so a change point is never followed by a bare colon.
    if (causes.empty())
        return "nothing else changed in the records there";
    std::string text;
    for (const std::string& c : causes)
        text += (text.empty() ? "" : "; ") + c;
    return text;
}

std::string runs_word(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " run" : " runs");
}

// What a series says of its latest level, after its name.
std::string latest_text(const history_report& r, const history_series& s)
{
    // The order of these tests matters: the segments are known to be non-empty before back() is
    // called on them, and the changes likewise further down.
    if (s.reading.unreadable)
        return "a run's median is not positive: no change points to read";
    if (s.reading.segments.empty())
        return "no runs";
    const level_segment& seg = s.reading.segments.back();
    // The first run of the last segment dates both the level and, where there is one, the latest
    // change.
    const std::string since = day_of(run_at(r, s, seg.first).record.date);
    std::string text = level_text(s, seg) + " over the " + runs_word(seg.last - seg.first + 1) + " since " + since;
    if (s.reading.too_short)
        return text + "; too few runs to tell a change (" + std::to_string(MIN_RUNS_TO_TELL) + " or more)";
    if (s.reading.changes.empty())
        return text + ", no change point";
    // The causes run parallel to the change points, so the last of one belongs to the last of the
    // other.
    const change_point& c = s.reading.changes.back();
    return text + "; " + change_text(c) + " since " + since + ": " + causes_text(s.causes.back());
}

std::string series_name(const history_series& s)
{
    return s.figure + " on " + s.machine;
}

} // namespace

std::string change_text(const change_point& c)
{
    // Without an interval there is nothing to set the precision by, so two decimals are used.
    if (!c.ci)
        return fixed(c.ratio, 2) + "x";
    // The digits are chosen from the two ends of the interval, and the ratio is then printed with
    // the same number of them.
    const int d = decimals_apart_from_one("", 2, c.ci->low, c.ci->high);
    return fixed(c.ratio, d) + "x (95% CI " + fixed(c.ci->low, d) + "-" + fixed(c.ci->high, d) + ")";
}

document history_document(const history_report& report)
{
    document doc;
    block answer{block::kind::lines, "", {}, {}};
    // This flag marks the block as the answer, and the block is pushed first so that it opens the
    // document.
    answer.answer = true;
    // The answer is an index into the series, and one past the end stands for no answer. The
    // fallback then tells an empty store from runs that lack the baseline's throughput.
    if (report.answer < report.series.size()) {
        const history_series& s = report.series[report.answer];
        answer.lines.push_back(series_name(s) + ": " + latest_text(report, s));
    } else {
        answer.lines.push_back(report.runs.empty() ? "no saved runs to read"
                                                   : "no throughput of the latest run's baseline in these runs");
    }
    // Each end of the span tests for an empty store first, as front() and back() need at least one
    // run. The dates come from the first and last runs in the report's order, not from a search
    // for the earliest and latest.
    answer.lines.push_back(runs_word(report.runs.size()) + " read, from " + (report.runs.empty() ? NO_RUN_SAID : day_of(report.runs.front().record.date))
        + " to " + (report.runs.empty() ? NO_RUN_SAID : day_of(report.runs.back().record.date)) + "; a change point is where a series' level moved");
    doc.blocks.push_back(std::move(answer));
    if (!report.cautions.empty())
        doc.blocks.push_back({block::kind::list, "read with care:", report.cautions, {}});

    table lines{{{"series"}, {"machine"}, {"runs", true}, {"level now", true}, {"since"},
                     {"last change", true}, {"what changed there"}},
        {}};
    for (const history_series& s : report.series) {
        // Three cells are set here and each branch below must add exactly four more, to match the
        // seven columns of the table.
        std::vector<cell> row{{s.figure}, {s.machine}, {std::to_string(s.runs.size())}};
        // The same guard as in latest_text, since the other branch calls back() on the segments.
        if (s.reading.unreadable || s.reading.segments.empty()) {
            row.insert(row.end(), {{""}, {""}, {""}, {"a run's median is not positive: not read"}});
        } else {
            const level_segment& seg = s.reading.segments.back();
            row.push_back({level_text(s, seg)});
            row.push_back({day_of(run_at(report, s, seg.first).record.date)});
            if (s.reading.too_short)
                row.insert(row.end(), {{""}, {"too few runs to tell a change"}});
            else if (s.reading.changes.empty())
                row.insert(row.end(), {{"none"}, {""}});
            else
                row.insert(row.end(), {{change_text(s.reading.changes.back())}, {causes_text(s.causes.back())}});
        }
        lines.rows.push_back(std::move(row));
    }
    doc.blocks.push_back({block::kind::grid, "each series:", {}, std::move(lines)});

    table changes{{{"series"}, {"machine"}, {"at run"}, {"file"}, {"new level against the one before", true}, {"what changed there"}}, {}};
    // Here every change point gets a row, where the table above shows only the latest of each
    // series. causes[i] explains changes[i], so the two lists must be of equal length.
    for (const history_series& s : report.series)
        for (std::size_t i = 0; i < s.reading.changes.size(); ++i) {
            const change_point& c = s.reading.changes[i];
            const saved_run& at = run_at(report, s, c.at);
            changes.rows.push_back({{s.figure}, {s.machine}, {at.record.date}, {at.file}, {change_text(c)},
                {causes_text(s.causes[i])}});
        }
    // With no change point in any series the table is dropped, heading and all.
    if (!changes.rows.empty())
        doc.blocks.push_back({block::kind::grid, "change points:", {}, std::move(changes)});

    doc.data.columns = {{"series", false, {"series"}}, {"machine", false, {"machine"}}, {"date", false, {"date"}},
        {"file", false, {"file"}}, {"unit", false, {"unit"}}, {"median", true, {"median"}},
        {"95% CI", true, {"ci_low", "ci_high"}}, {"segment", true, {"segment"}}, {"segment level", true, {"segment_level"}}};
    for (const history_series& s : report.series) {
        // Runs are visited in order, so the segment only ever moves forward and is not searched
        // for anew. With segments 0-3 and 4-9, k = 4 is past 3 and moves seg to 1, written as
        // segment 2 because the output counts from 1.
        std::size_t seg = 0;
        for (std::size_t k = 0; k < s.runs.size(); ++k) {
            // The size test stops at the last segment, so the index never runs off the end of a
            // non-empty list.
            while (seg + 1 < s.reading.segments.size() && k > s.reading.segments[seg].last)
                ++seg;
            const saved_run& run = run_at(report, s, k);
            // A run without an interval still fills both fields of the column, with empty text, so
            // the fields after it stay in place.
            const cell ci = s.cis[k] ? cell{"", {plain_number(s.cis[k]->low), plain_number(s.cis[k]->high)}}
                                     : cell{"", {"", ""}};
            // False when the series has no segments at all; the segment's number and level are
            // then left blank, while the run keeps its row.
            const bool has_segment = seg < s.reading.segments.size();
            doc.data.rows.push_back({{s.figure}, {s.machine}, {run.record.date}, {run.file}, {s.unit},
                {plain_number(s.medians[k])}, ci, {has_segment ? std::to_string(seg + 1) : ""},
                {has_segment ? plain_number(s.reading.segments[seg].level) : ""}});
        }
    }
    // The cleaning comes last, once every block is in place, so whatever is added above is covered
    // without a call of its own. The data rows belong to no block and need the second loop.
    for (block& b : doc.blocks)
        show_block(b);
    for (std::vector<cell>& row : doc.data.rows)
        show_cells(row);
    return doc;
}

namespace {

std::string latest_off_words(const history_gate_row& row)
{
    // With no value the text is empty, so the caller can append it without a test.
    if (!row.latest_off)
        return "";
    return "; the latest run is off its level: " + fixed(*row.latest_off, 2) + "x the time";
}

} // namespace

block history_gate_block(const history_report& report, const history_gate& gate, double percent, const std::string& only)
{
    const std::string margin = plain_number(percent) + "%";
    // The filter is named in the heading only when there is one; the rows in gate are taken as
    // they come, with no filtering here.
    block b{block::kind::list,
        "the gate: the latest level of each series against the one before, slower by more than " + margin
            + (only.empty() ? "" : " (series holding " + only + ")") + ":",
        {}, {}};
    for (const history_gate_row& row : gate.rows) {
        // The row names its series by its place in this report, so the gate must have been worked
        // out from the same report.
        const history_series& s = report.series[row.series];
        std::string line = series_name(s) + ": " + gate_word(row.verdict);
        // A row without a change says why there is no ratio: too few runs, or a single level. A
        // row with a change but no interval gives the verdict alone.
        if (!row.changed)
            line += row.verdict == gate_call::unjudged ? ", too few runs" : ", no change point: one level";
        else if (row.ci)
            line += ", " + fixed(row.time_ratio, 2) + "x the time (95% CI " + fixed(row.ci->low, 2) + "-"
                + fixed(row.ci->high, 2) + ")";
        line += latest_off_words(row);
        b.lines.push_back(std::move(line));
    }
    if (gate.rows.empty())
        b.lines.push_back("no series to judge");
    // This block is made apart from history_document, whose cleaning does not reach it, so it is
    // cleaned here.
    show_block(b);
    return b;
}

std::string history_json(const history_report& report)
{
    using json = nlohmann::ordered_json;
    // Gives one end of an interval, or null where there is none, so that a missing interval cannot
    // be read as zero.
    const auto maybe = [](const std::optional<interval>& ci, bool low) {
        return ci ? json(low ? ci->low : ci->high) : json(nullptr);
    };
    json doc;
    doc["program"] = "pipebench history";
    doc["runs"] = json::array();
    for (const saved_run& r : report.runs)
        doc["runs"].push_back({{"file", r.file}, {"date", r.record.date}});
    // Strings go in as the report holds them, not through shown(); dump writes control characters
    // as JSON escapes.
    doc["cautions"] = report.cautions;
    // Written as an index into the "series" array below, or null when no series answers.
    doc["answer"] = report.answer < report.series.size() ? json(report.answer) : json(nullptr);
    doc["series"] = json::array();
    for (const history_series& s : report.series) {
        json runs = json::array();
        // "run" is a place in the top-level "runs" array. The "first", "last" and "at" values
        // further on count within this series' own runs instead, so a reader has to go through
        // "runs" here to reach the file.
        for (std::size_t k = 0; k < s.runs.size(); ++k)
            runs.push_back({{"run", s.runs[k]}, {"median", s.medians[k]}, {"ci_low", maybe(s.cis[k], true)},
                {"ci_high", maybe(s.cis[k], false)}});
        json segments = json::array();
        for (const level_segment& seg : s.reading.segments)
            segments.push_back({{"first", seg.first}, {"last", seg.last}, {"level", seg.level}});
        json changes = json::array();
        for (std::size_t i = 0; i < s.reading.changes.size(); ++i) {
            const change_point& c = s.reading.changes[i];
            // The date and file are looked up and repeated here, which spares a reader those two
            // steps.
            changes.push_back({{"at", c.at}, {"date", run_at(report, s, c.at).record.date},
                {"file", run_at(report, s, c.at).file}, {"ratio", c.ratio}, {"ci_low", maybe(c.ci, true)},
                {"ci_high", maybe(c.ci, false)}, {"changed", s.causes[i]}});
        }
        json events = json::array();
        for (const series_event& e : s.events)
            events.push_back({{"at", e.at}, {"what", e.what}});
        doc["series"].push_back({{"figure", s.figure}, {"unit", s.unit}, {"ratio", s.ratio}, {"machine", s.machine},
            {"too_short", s.reading.too_short}, {"runs", runs}, {"segments", segments}, {"changes", changes},
            {"events", events}});
    }
    return doc.dump(2) + "\n";
}

namespace {

constexpr int WIDTH = 760, LEFT = 70, RIGHT = 20, PLOT_H = 150, FONT = 12;

// Where each run of a series stands across the chart: by its date, or by its
// order where a date cannot be read.
struct run_places {
    std::vector<double> at;
    bool dated = true;
    double first = 0;
    double span = 1;

    double x(std::size_t k) const
    {
        // The plot is 760 - 70 - 20 = 670 wide. A lone run stands in its middle, at 405; otherwise
        // the first run stands at 80 and the last at 730, leaving 10 pixels free on either side.
        const double plot_w = WIDTH - LEFT - RIGHT;
        return at.size() == 1 ? LEFT + plot_w / 2 : LEFT + 10 + (plot_w - 20) * (at[k] - first) / span;
    }
};

run_places place_runs(const history_report& report, const history_series& s)
{
    run_places places;
    places.at.resize(s.runs.size());
    for (std::size_t k = 0; k < s.runs.size(); ++k) {
        const std::optional<long long> e = epoch_of(run_at(report, s, k).record.date);
        // One date that cannot be read turns the whole series to even spacing by order, because
        // seconds and order numbers cannot share a scale. The 0 stored for that run is overwritten
        // just below.
        places.dated = places.dated && e;
        places.at[k] = e ? static_cast<double>(*e) : 0;
    }
    if (!places.dated)
        for (std::size_t k = 0; k < places.at.size(); ++k)
            places.at[k] = static_cast<double>(k);
    // The first and last entries are taken as the ends of the scale, which holds for dates only if
    // the series lists its runs from oldest to newest.
    places.first = places.at.empty() ? 0 : places.at.front();
    // When first and last coincide the span is 1, not 0, which keeps x() from dividing by zero;
    // runs at that same moment all land at the left end.
    places.span = places.at.empty() || places.at.back() == places.first ? 1 : places.at.back() - places.first;
    return places;
}

// Each run's median as a dot on its interval, and each level as a line under its runs.
std::string draw_runs_and_levels(const history_series& s, const run_places& places, const value_axis& up)
{
    std::string body;
    for (std::size_t k = 0; k < s.runs.size(); ++k) {
        // The interval is drawn before the dot, since later SVG elements cover earlier ones and
        // the dot would otherwise be crossed by the line.
        const double x = places.x(k);
        if (s.cis[k])
            body += "<line x1=\"" + svg_num(x) + "\" y1=\"" + svg_num(up.at(s.cis[k]->low)) + "\" x2=\"" + svg_num(x)
                + "\" y2=\"" + svg_num(up.at(s.cis[k]->high)) + "\" stroke=\"#000\"/>\n";
        body += "<circle class=\"run\" cx=\"" + svg_num(x) + "\" cy=\"" + svg_num(up.at(s.medians[k]))
            + "\" r=\"2.5\" fill=\"" + BAR_COLOUR + "\"/>\n";
    }
    for (const level_segment& seg : s.reading.segments)
        body += "<line class=\"level\" x1=\"" + svg_num(places.x(seg.first) - 3) + "\" y1=\"" + svg_num(up.at(seg.level))
            + "\" x2=\"" + svg_num(places.x(seg.last) + 3) + "\" y2=\"" + svg_num(up.at(seg.level)) + "\" stroke=\""
            + CEILING_COLOUR + "\" stroke-width=\"2\"/>\n";
    return body;
}

// Each change point a numbered dashed line; its note, what changed there, goes under the chart.
std::string draw_changes(const history_report& report, const history_series& s, const run_places& places,
    const value_axis& up, std::vector<std::string>& notes)
{
    std::string body;
    for (std::size_t i = 0; i < s.reading.changes.size(); ++i) {
        const change_point& c = s.reading.changes[i];
        // The line goes halfway between the last run of the old level and the first of the new,
        // which is c.at. That needs c.at to be at least 1, as the run before it is looked up.
        const double x = (places.x(c.at - 1) + places.x(c.at)) / 2;
        body += "<line class=\"change\" x1=\"" + svg_num(x) + "\" y1=\"" + svg_num(up.to) + "\" x2=\"" + svg_num(x)
            + "\" y2=\"" + svg_num(up.from) + "\" stroke=\"" + FAILED_COLOUR + "\" stroke-dasharray=\"4 3\"/>\n";
        // The mark counts from 1 and opens the note as well, which is how the reader matches a
        // line in the plot to the words under it.
        const std::string mark = std::to_string(i + 1);
        body += svg_text(x + 3, up.to + FONT, mark, "fill=\"" + std::string(FAILED_COLOUR) + "\"");
        notes.push_back(shown(mark + ": " + day_of(run_at(report, s, c.at).record.date) + ", " + change_text(c) + ": "
            + causes_text(s.causes[i])));
    }
    return body;
}

// One series' chart from y down: its title, the plot, its first and last days, its notes.
std::string series_chart(const history_report& report, const history_series& s, int& y)
{
    // y is both input and output: it comes in as the top of this chart and leaves as the top of
    // the next. Each part is drawn from the current y before y is moved past it, so the order of
    // these steps is the layout.
    std::string body;
    const run_places places = place_runs(report, s);
    // An interval's upper end counts where a run has one, so that its line fits under the top of
    // the scale.
    double top = 0;
    for (std::size_t k = 0; k < s.runs.size(); ++k)
        top = std::max(top, s.cis[k] ? s.cis[k]->high : s.medians[k]);
    const std::string title = shown(series_name(s) + ": " + latest_text(report, s));
    const caption_lines heading = caption({title}, WIDTH - 20, FONT);
    body += draw_caption(heading, 10, y + FONT, "#000");
    y += heading.height() + 8;
    // SVG's y grows downwards, so the axis starts at the larger y, the bottom, and ends at the
    // smaller. A top of zero, as with no runs, is replaced by 1 so that the scale has some extent.
    const value_axis up{scale_for(top > 0 ? top : 1), static_cast<double>(y + PLOT_H), static_cast<double>(y),
        static_cast<double>(LEFT), static_cast<double>(WIDTH - RIGHT)};
    body += draw_axis_up(up, s.ratio ? "time ratio" : s.unit);
    body += draw_runs_and_levels(s, places, up);
    std::vector<std::string> notes;
    body += draw_changes(report, s, places, up, notes);
    y += PLOT_H + 8;
    // Days are written only when the places stand for dates. Without them y is not moved either,
    // so the notes close up under the plot.
    if (places.dated && !s.runs.empty()) {
        body += svg_text(LEFT + 10, y + FONT, shown(day_of(run_at(report, s, 0).record.date)), "fill=\"#444\"");
        body += svg_text(WIDTH - RIGHT - 10, y + FONT, shown(day_of(run_at(report, s, s.runs.size() - 1).record.date)),
            "text-anchor=\"end\" fill=\"#444\"");
        y += FONT + 6;
    }
    // draw_changes adds a note for each change point, so an empty list means there were none, and
    // one line says whether the runs were too few.
    if (notes.empty())
        notes.push_back(s.reading.too_short ? "too few runs to tell a change" : "no change point");
    const caption_lines under = caption(notes, WIDTH - 20, 11);
    body += draw_caption(under, 10, y + 11);
    y += under.height() + 20;
    return body;
}

} // namespace

// A trend chart a throughput series and a time ratio series, one under another.
std::string history_svg(const history_report& report)
{
    std::string body;
    // The running height, starting with a 10-pixel margin; each chart moves it down by its own
    // height.
    int y = 10;
    bool drawn = false;
    for (const history_series& s : report.series) {
        // The throughputs, as a run's chart draws them, and the ratios within
        // runs; the rest are in the tables.
        if (!s.ratio && (s.who != role::whole || (s.what != quantity::throughput && s.what != quantity::total_throughput)))
            continue;
        drawn = true;
        body += series_chart(report, s, y);
    }
    if (!drawn) {
        body += svg_text(10, 30, "no throughput or time ratio of saved runs to draw");
        // Sets y below the message at 30, as no chart has moved it.
        y = 50;
    }
    const caption_lines key = caption({"each run its median (dot) and 95% interval (black); each level a green line; "
                                       "each change point a dashed red line, numbered"},
        WIDTH - 20, 11);
    body += draw_caption(key, 10, y + 11, "#444");
    y += key.height() + 10;
    // The document is put together last because its height is known only after the charts and the
    // key have been laid out.
    return svg_document(WIDTH, y, "pipebench history", body, FONT);
}
