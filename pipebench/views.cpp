/*
 * Renders one run as a plain-text table, CSV, Markdown, JSON or an SVG chart, each view returning
 * a finished string and changing neither the record nor the analysis. Medians, intervals, decimals
 * and verdicts arrive computed in the analysis, so the work here is layout, escaping and choosing
 * what to show. The analysis reaches its figures and series through pointers that are followed
 * unchecked, so what they point at must outlive the call. Failures and inexact checks become a
 * short mark beside a figure, except in JSON, which lists them separately and keeps the numbers
 * unrounded. The views do not depend on each other and may be called in any order.
 */
#include "views.h"

#include "units.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

std::string number(double v, int decimals)
{
    return fixed(v, decimals);
}

// A summary may have no interval, and dash is what stands in its place: the table keeps a visible
// "-", while Markdown passes an empty string for a blank cell.
std::string ci_text(const summary& s, int decimals, const char* dash = "-")
{
    if (!s.ci)
        return dash;
    return number(s.ci->low, decimals) + "-" + number(s.ci->high, decimals);
}

// What is wrong with the contender a figure belongs to: "failed", "not exact", or
// nothing. A figure belongs to the contender whose label begins its name.
std::string mark_for(const std::string& figure_name, const run_record& record)
{
    // The colon is part of the match, so the label "pair" owns "pair: throughput" but not "pair 2:
    // throughput". The two-program pair also owns figures named after either program alone, which
    // do not begin with its label.
    const auto belongs = [&](const std::string& label) {
        return figure_name.rfind(label + ":", 0) == 0
            || (label == "pipefill | pipedrain"
                && (figure_name.rfind("pipefill:", 0) == 0 || figure_name.rfind("pipedrain:", 0) == 0));
    };
    // A failure line begins with its label, cut at the first ": "; a line without one is taken
    // whole as the label. Failures are searched before checks, so a contender that both failed and
    // was inexact reads "failed".
    for (const std::string& failure : record.failures)
        if (belongs(failure.substr(0, failure.find(": "))))
            return "failed";
    for (const carrier_check& c : record.checks)
        if (!c.exact && belongs(c.carrier))
            return "not exact";
    return "";
}

// Only 1 takes the singular: "1 warm-up round", but "0 warm-up rounds".
std::string rounds_words(int n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? " round" : " rounds");
}

// With no lines the heading is left out too, so a run without failures shows no empty "failed:"
// section.
void add_lines(std::string& out, const char* heading, const std::vector<std::string>& lines, const char* bullet)
{
    if (lines.empty())
        return;
    out += std::string("\n") + heading + "\n";
    for (const std::string& line : lines)
        out += bullet + line + "\n";
}

} // namespace

// The pipe limit is held in bytes and shown by whole-number division: 1048576 reads as 1024 KiB.
std::string machine_line(const run_record& record)
{
    const machine_info& m = record.machine;
    return m.processor + ", " + std::to_string(m.processors) + " processors, Linux " + m.kernel + ", pipe-max-size "
        + std::to_string(m.pipe_max_size / 1024) + " KiB; pipebench " + record.version + "; " + record.date;
}

std::string run_line(const run_record& record)
{
    return record.placement + "; " + rounds_words(record.warmup, "warm-up") + ", "
        + rounds_words(record.rounds, "counted") + " (" + record.ended_by + ")";
}

std::string table_view(const run_record& record, const analysis& a)
{
    std::string out = machine_line(record) + "\n" + run_line(record) + "\n\n";
    // Starts at the length of the heading "figure", so the column fits its heading even when every
    // name is shorter.
    std::size_t width = 6;
    for (const figure_summary& f : a.figures)
        width = std::max(width, f.fig->name.size());
    // These widths must match those of the rows below, or the headings drift off their columns. A
    // cell longer than its width is not cut; it pushes the rest of its row to the right. The mark
    // has no heading and comes last, so its length disturbs nothing.
    out += pad("figure", width) + "  " + pad("unit", 5) + "  " + pad("median", 9, true) + "  " + pad("95% CI", 17, true)
        + "  " + pad("min", 9, true) + "  " + pad("max", 9, true) + "\n";
    for (const figure_summary& f : a.figures) {
        const std::string mark = mark_for(f.fig->name, record);
        std::string row = pad(f.fig->name, width) + "  " + pad(f.fig->unit, 5) + "  "
            + pad(number(f.s.median, f.decimals), 9, true) + "  " + pad(ci_text(f.s, f.decimals), 17, true) + "  "
            + pad(number(f.s.min, f.decimals), 9, true) + "  " + pad(number(f.s.max, f.decimals), 9, true);
        if (!mark.empty())
            row += "  " + mark;
        out += row + "\n";
    }
    if (!a.comparisons.empty()) {
        out += "\n";
        for (const comparison_summary& c : a.comparisons)
            out += comparison_line(c) + "\n";
    }
    if (!record.checks.empty()) {
        out += "\nbytes checked against the block rule:\n";
        std::size_t w = 0;
        for (const carrier_check& c : record.checks)
            w = std::max(w, c.carrier.size());
        for (const carrier_check& c : record.checks)
            out += "  " + pad(c.carrier, w) + "  " + c.verdict + "\n";
    }
    add_lines(out, "failed:", record.failures, "  ");
    add_lines(out, "notes:", record.notes, "  ");
    add_lines(out, "noise:", a.noise, "  ");
    return out;
}

std::string csv_view(const run_record& record, const analysis& a)
{
    // CSV quoting: the text is wrapped in double quotes and a quote inside it is doubled, so
    // commas and quotes in names or placements stay within one field.
    const auto quoted = [](const std::string& text) {
        std::string q = "\"";
        for (const char c : text)
            q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    std::string out = "figure,unit,median,ci_low,ci_high,min,max,rounds,placement,mark\n";
    // Writes one line in the header's column order. A missing interval leaves its two fields empty
    // but keeps their commas, so the later columns stay in place.
    const auto row = [&](const std::string& name, const std::string& unit, const summary& s, int d,
                         const std::string& mark) {
        out += quoted(name) + "," + unit + "," + number(s.median, d) + "," + (s.ci ? number(s.ci->low, d) : "") + ","
            + (s.ci ? number(s.ci->high, d) : "") + "," + number(s.min, d) + "," + number(s.max, d) + ","
            + std::to_string(s.n) + "," + quoted(record.placement) + "," + mark + "\n";
    };
    for (const figure_summary& f : a.figures)
        row(f.fig->name, f.fig->unit, f.s, f.decimals, mark_for(f.fig->name, record));
    // Comparisons share the figures' columns: the unit reads "ratio" and the verdict goes under
    // mark.
    for (const comparison_summary& c : a.comparisons)
        row(c.series->subject + " / " + c.series->baseline, "ratio", c.s, c.decimals, verdict_words(c.v));
    // A check has no numbers, so the run of commas skips every column between the name and mark,
    // where the verdict lands.
    for (const carrier_check& c : record.checks)
        out += quoted("check " + c.carrier) + ",,,,,,,,," + quoted(c.verdict) + "\n";
    return out;
}

std::string markdown_view(const run_record& record, const analysis& a)
{
    std::string out = machine_line(record) + "\n\n" + run_line(record) + "\n\n";
    out += "| figure | unit | median | 95% CI | min | max |\n|---|---|---:|---:|---:|---:|\n";
    for (const figure_summary& f : a.figures) {
        const std::string mark = mark_for(f.fig->name, record);
        // There is no mark column here, so the mark follows the name in brackets. The name is
        // escaped because a label such as "pipefill | pipedrain" would otherwise split into two
        // cells.
        out += "| " + markdown_cell(f.fig->name) + (mark.empty() ? "" : " (" + mark + ")") + " | " + f.fig->unit + " | "
            + number(f.s.median, f.decimals) + " | " + ci_text(f.s, f.decimals, "") + " | "
            + number(f.s.min, f.decimals) + " | " + number(f.s.max, f.decimals) + " |\n";
    }
    if (!a.comparisons.empty()) {
        out += "\n";
        for (const comparison_summary& c : a.comparisons)
            out += "- " + comparison_line(c) + "\n";
    }
    if (!record.checks.empty()) {
        out += "\n| carrier | bytes checked |\n|---|---|\n";
        for (const carrier_check& c : record.checks)
            out += "| " + markdown_cell(c.carrier) + " | " + c.verdict + " |\n";
    }
    // Copied, since the record is read-only. Failures, notes and noise then form one list in that
    // order, without the headings the table gives them.
    std::vector<std::string> rest = record.failures;
    rest.insert(rest.end(), record.notes.begin(), record.notes.end());
    rest.insert(rest.end(), a.noise.begin(), a.noise.end());
    if (!rest.empty()) {
        out += "\n";
        for (const std::string& line : rest)
            out += "- " + line + "\n";
    }
    return out;
}

std::string json_view(const run_record& record, const analysis& a)
{
    using json = nlohmann::ordered_json;
    // Both branches are wrapped in json because a number and a null pointer have no common type
    // for the conditional. A missing interval is written as null, so the key is present either
    // way.
    const auto bound = [](const summary& s, bool low) {
        return s.ci ? json(low ? s.ci->low : s.ci->high) : json(nullptr);
    };
    json doc;
    doc["program"] = "pipebench";
    doc["format"] = 1;
    doc["versions"] = {{"pipebench", record.version}, {"pipefill", record.version}, {"pipedrain", record.version}};
    // The key is added only when there is a remote version; readers must accept its absence.
    if (!record.remote_version.empty())
        doc["versions"]["remote"] = record.remote_version;
    doc["date"] = record.date;
    doc["command_line"] = record.command_line;
    doc["machine"] = {{"processor", record.machine.processor}, {"processors", record.machine.processors},
        {"kernel", record.machine.kernel}, {"pipe_max_size", record.machine.pipe_max_size}};
    doc["placement"] = record.placement;
    doc["warmup"] = record.warmup;
    doc["rounds"] = record.rounds;
    doc["ended_by"] = record.ended_by;
    // Set to an empty array first, so that a run without figures gives [] rather than lacking the
    // key. Comparisons and checks do the same.
    doc["figures"] = json::array();
    for (const figure_summary& f : a.figures) {
        // Outliers are held as indexes from 0 and written as round numbers from 1: index 0 becomes
        // round 1.
        std::vector<std::size_t> outliers;
        for (const std::size_t r : f.s.outliers)
            outliers.push_back(r + 1);
        // Values and statistics go out unrounded; decimals is passed along so that a reader can
        // round as the other views do.
        doc["figures"].push_back({{"name", f.fig->name}, {"unit", f.fig->unit}, {"values", f.fig->values},
            {"median", f.s.median}, {"min", f.s.min}, {"max", f.s.max}, {"ci_low", bound(f.s, true)},
            {"ci_high", bound(f.s, false)}, {"decimals", f.decimals}, {"outlier_rounds", outliers}});
    }
    doc["comparisons"] = json::array();
    for (const comparison_summary& c : a.comparisons)
        doc["comparisons"].push_back({{"name", c.series->subject + " / " + c.series->baseline},
            {"subject", c.series->subject}, {"baseline", c.series->baseline}, {"ratio", c.s.median},
            {"ci_low", bound(c.s, true)}, {"ci_high", bound(c.s, false)}, {"verdict", verdict_words(c.v)},
            {"values", c.series->values}});
    doc["checks"] = json::array();
    for (const carrier_check& c : record.checks)
        doc["checks"].push_back({{"carrier", c.carrier}, {"verdict", c.verdict}, {"exact", c.exact}});
    doc["failures"] = record.failures;
    doc["notes"] = record.notes;
    doc["noise"] = a.noise;
    // The library's dump throws on strings that are not valid UTF-8, so text in the record has to
    // be valid for this view to return.
    return doc.dump(2) + "\n";
}

// Text already at or over the width comes back whole. That early return also keeps the unsigned
// subtraction below from wrapping to a huge fill. Width counts bytes, so text with multi-byte
// characters gets less fill than it appears to need.
std::string pad(const std::string& text, std::size_t width, bool right)
{
    if (text.size() >= width)
        return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

std::string markdown_cell(const std::string& text)
{
    std::string safe;
    for (const char c : text)
        safe += c == '|' ? std::string("\\|") : std::string(1, c);
    return safe;
}

// Each source character is looked at once and the output is never rescanned, so the ampersand of
// an entity just written is not escaped again.
std::string xml_escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string svg_view(const run_record& record, const analysis& a)
{
    const std::string suffix = ": throughput";
    // Compared with whole figure names, so it must match the recorded name exactly; otherwise that
    // figure is drawn as an ordinary bar and no ceiling line appears.
    const std::string ceiling_name = "zero-copy pair, pipe at pipe-max-size" + suffix;
    std::vector<const figure_summary*> bars;
    double top = 0;
    for (const figure_summary& f : a.figures) {
        const std::string& n = f.fig->name;
        // The length test comes first because the subtraction after it is unsigned and would wrap
        // for a shorter name. It also drops a name that is nothing but the suffix, which would
        // leave an empty label.
        if (f.fig->unit == "GB/s" && n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
            bars.push_back(&f);
            // The scale follows the largest maximum, not the largest median, because the whiskers
            // reach that far.
            top = std::max(top, f.s.max);
        }
    }
    const int label_w = 300;
    const int plot_w = 440;
    const int row_h = 26;
    const int head = 54;
    // The 60 to the right of the plot holds the median written after a whisker that ends at the
    // edge. The height grows by one row per bar: three bars give 54 + 78 + 90 = 222.
    const int width = label_w + plot_w + 60;
    const int height = head + row_h * static_cast<int>(bars.size()) + 90;
    // A round scale: 1, 2 or 5 times a power of ten per tick.
    const double raw = top > 0 ? top / 5 : 1;
    // raw is a fifth of the top value, or 1 when there is nothing to plot, which keeps zero out of
    // the logarithm. A top of 12 gives raw 2.4 and power 1.
    const double power = std::pow(10, std::floor(std::log10(raw)));
    // Rounds raw up to the next step, so there are at most five intervals: 2.4 becomes 5, and 7.4
    // becomes 10.
    const double tick = raw / power <= 1 ? power : raw / power <= 2 ? 2 * power : raw / power <= 5 ? 5 * power : 10 * power;
    // Rounded up to a whole tick so that no whisker leaves the plot: a top of 12 with tick 5 gives
    // 15.
    const double scale_max = tick * std::ceil((top > 0 ? top : 1) / tick);
    // Includes the label column: 0 maps to 300 and scale_max to 740. On a scale of 15, the value
    // 12 lands at 652.
    const auto x_of = [&](double v) { return label_w + plot_w * v / scale_max; };
    const auto num = [](double v) { return fixed(v, 1); };

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
        + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width)
        + " " + std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"13\">\n";
    svg += "<title>pipebench: throughput of each carrier</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"12\" y=\"24\" font-size=\"16\" font-weight=\"bold\">Throughput of the stream, GB/s (median; whiskers: min to max)</text>\n";
    const int plot_bottom = head + row_h * static_cast<int>(bars.size());
    // The extra half tick is for rounding: adding a fraction such as 0.2 repeatedly can overshoot
    // scale_max slightly, and a bare comparison would then lose the last line.
    for (double t = 0; t <= scale_max + tick / 2; t += tick) {
        const std::string x = num(x_of(t));
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(head - 6) + "\" x2=\"" + x + "\" y2=\""
            + std::to_string(plot_bottom) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + x + "\" y=\"" + std::to_string(plot_bottom + 16) + "\" text-anchor=\"middle\" fill=\"#444\">"
            + fixed(t, tick < 1 ? 1 : 0) + "</text>\n";
    }
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const figure_summary& f = *bars[i];
        const int y = head + row_h * static_cast<int>(i);
        const std::string label = f.fig->name.substr(0, f.fig->name.size() - suffix.size());
        const bool bad = !mark_for(f.fig->name, record).empty();
        svg += "<text x=\"" + std::to_string(label_w - 8) + "\" y=\"" + std::to_string(y + 17)
            + "\" text-anchor=\"end\">" + xml_escape(label) + (bad ? " (" + mark_for(f.fig->name, record) + ")" : "")
            + "</text>\n";
        // x_of gives a position, so the label column is subtracted to get a width. A marked bar is
        // red even when it is the ceiling, since the mark is tested first.
        svg += "<rect x=\"" + std::to_string(label_w) + "\" y=\"" + std::to_string(y + 4) + "\" width=\""
            + num(x_of(f.s.median) - label_w) + "\" height=\"" + std::to_string(row_h - 8) + "\" fill=\""
            + (bad ? "#c0392b" : f.fig->name == ceiling_name ? "#7f8c8d" : "#2e86c1") + "\"/>\n";
        const std::string mid = std::to_string(y + row_h / 2);
        svg += "<line x1=\"" + num(x_of(f.s.min)) + "\" y1=\"" + mid + "\" x2=\"" + num(x_of(f.s.max)) + "\" y2=\"" + mid
            + "\" stroke=\"black\"/>\n";
        for (const double end : {f.s.min, f.s.max})
            svg += "<line x1=\"" + num(x_of(end)) + "\" y1=\"" + std::to_string(y + 7) + "\" x2=\"" + num(x_of(end))
                + "\" y2=\"" + std::to_string(y + row_h - 7) + "\" stroke=\"black\"/>\n";
        // Placed after the maximum, not at the end of the bar, so the whisker does not run through
        // the number.
        svg += "<text x=\"" + num(x_of(f.s.max) + 6) + "\" y=\"" + std::to_string(y + 17) + "\" fill=\"#222\">"
            + fixed(f.s.median, f.decimals) + "</text>\n";
    }
    // A second pass, because SVG paints in document order: drawn after all the bars, the dashed
    // line lies over them.
    for (const figure_summary* f : bars) {
        if (f->fig->name != ceiling_name)
            continue;
        const std::string x = num(x_of(f->s.median));
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(head - 10) + "\" x2=\"" + x + "\" y2=\""
            + std::to_string(plot_bottom) + "\" stroke=\"#7f8c8d\" stroke-dasharray=\"5,4\" stroke-width=\"2\"/>\n";
        svg += "<text x=\"" + x + "\" y=\"" + std::to_string(head - 14)
            + "\" text-anchor=\"end\" fill=\"#555\">zero-copy ceiling</text>\n";
    }
    // Far enough down to clear the tick labels 16 below the plot; this line and the one 18 under
    // it fit in the 90 kept at the bottom.
    const int caption = plot_bottom + 40;
    svg += "<text x=\"12\" y=\"" + std::to_string(caption) + "\" fill=\"#333\">" + xml_escape(machine_line(record))
        + "</text>\n";
    svg += "<text x=\"12\" y=\"" + std::to_string(caption + 18) + "\" fill=\"#333\">" + xml_escape(run_line(record))
        + "</text>\n";
    svg += "</svg>\n";
    return svg;
}
