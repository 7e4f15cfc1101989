/*
 * Builds SVG as plain strings, for callers that add up the pieces and wrap them once with
 * svg_document. Widths are estimated from the text's length, and wrapping, captions, legends and
 * label boxes share that estimate, so they agree with each other. Axis and whiskers get their
 * pixels from value_axis::at, which keeps them in line when break_for has cut the axis. A caller
 * that uses a break must store it in the axis and switch to its upper scale before drawing.
 */
#include "views/svg.h"

#include "model/units.h"
#include "views/rows.h"

#include <algorithm>
#include <cmath>

// Each character is looked at once, so the ampersand of an entity just written is not escaped
// again.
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

std::string svg_num(double v)
{
    return fixed(v, 1);
}

// Aims at about five ticks and rounds the step up to 1, 2, 5 or 10 times a power of ten. A top of
// 23 gives 4.6, so ticks of 5 and a maximum of 25. A top of zero or less gives one tick of 1,
// which avoids the logarithm of zero.
chart_scale scale_for(double top)
{
    const double raw = top > 0 ? top / 5 : 1;
    const double power = std::pow(10, std::floor(std::log10(raw)));
    const double tick = raw / power <= 1 ? power : raw / power <= 2 ? 2 * power : raw / power <= 5 ? 5 * power : 10 * power;
    return {tick, tick * std::ceil((top > 0 ? top : 1) / tick)};
}

// The title is escaped but the body goes in as it is, so text inside the body must have been
// escaped when it was written.
std::string svg_document(int width, int height, const std::string& title, const std::string& body, int font_px)
{
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w
        + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\" font-family=\"sans-serif\" font-size=\""
        + std::to_string(font_px) + "\">\n<title>" + xml_escape(title)
        + "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n" + body + "</svg>\n";
}

// Only the text is escaped; attributes are markup and are copied unchanged.
std::string svg_text(double x, double y, const std::string& text, const std::string& attributes)
{
    return "<text x=\"" + svg_num(x) + "\" y=\"" + svg_num(y) + "\"" + (attributes.empty() ? "" : " " + attributes) + ">"
        + xml_escape(text) + "</text>\n";
}

double text_width(const std::string& text, int font_px)
{
    // Sans-serif runs about 0.6 of its size a character, wider for capitals
    // and digits than for most lower case; this errs wide.
    return 0.62 * font_px * static_cast<double>(text.size());
}

// Fills each line greedily. At 13 px and 100 px of width, 12 characters (96.7 px) fit and a
// thirteenth starts a new line.
std::vector<std::string> wrap_text(const std::string& text, double width_px, int font_px)
{
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& word : words_of(text)) {
        const std::string longer = line.empty() ? word : line + " " + word;
        // A word too wide for the width is still put on an empty line; without the first test an
        // empty line would be pushed before it.
        if (!line.empty() && text_width(longer, font_px) > width_px) {
            lines.push_back(line);
            line = word;
        } else {
            line = longer;
        }
    }
    // Empty text gives one empty line rather than none, so a legend row with no label still takes
    // its height.
    if (!line.empty() || lines.empty())
        lines.push_back(line);
    return lines;
}

caption_lines caption(const std::vector<std::string>& paragraphs, double width_px, int font_px)
{
    // The line height is the font size plus 5, and draw_caption takes the 5 off again to find the
    // font size; the two must change together.
    caption_lines c{{}, font_px + 5};
    for (const std::string& p : paragraphs)
        for (std::string& line : wrap_text(p, width_px, font_px))
            c.lines.push_back(std::move(line));
    return c;
}

std::string draw_caption(const caption_lines& c, double x, double y, const std::string& fill)
{
    std::string svg;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
        svg += svg_text(x, y + c.line_px * static_cast<double>(i), c.lines[i],
            "font-size=\"" + std::to_string(c.line_px - 5) + "\" fill=\"" + fill + "\"");
    return svg;
}

namespace {

// The decimals depend on the step and not on the value, so all labels of one scale look alike:
// 0.0, 0.5, 1.0 or 0, 5, 10.
std::string tick_label(double t, const chart_scale& s)
{
    return fixed(t, s.tick < 1 ? 1 : 0);
}

std::string line(double x1, double y1, double x2, double y2, const std::string& stroke)
{
    return "<line x1=\"" + svg_num(x1) + "\" y1=\"" + svg_num(y1) + "\" x2=\"" + svg_num(x2) + "\" y2=\"" + svg_num(y2)
        + "\" stroke=\"" + stroke + "\"/>\n";
}

} // namespace

std::optional<axis_break> break_for(std::vector<std::pair<double, double>> bars, double from, double to)
{
    // By their right ends: a break after the i-th leaves every bar past it
    // whole on the right, its left end included.
    std::sort(bars.begin(), bars.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    // Zero stands for no gap, as a break needs at least one bar below it and the loop begins at 1.
    std::size_t gap = 0;
    double best = 0;
    for (std::size_t i = 1; i < bars.size(); ++i) {
        double lowest = bars[i].first;
        for (std::size_t j = i; j < bars.size(); ++j)
            lowest = std::min(lowest, bars[j].first);
        // Bars that end at zero or below cannot be divided by. For bars 9 to 10, 11 to 12 and 48
        // to 50, the ratios are 11 / 10 = 1.1 and 48 / 12 = 4, so the break falls before the
        // third.
        if (bars[i - 1].second > 0 && lowest / bars[i - 1].second > best) {
            best = lowest / bars[i - 1].second;
            gap = i;
        }
    }
    if (gap == 0 || best < 1.8)
        return std::nullopt;
    double lowest = bars[gap].first;
    for (std::size_t j = gap; j < bars.size(); ++j)
        lowest = std::min(lowest, bars[j].first);
    const double top = bars.back().second;
    const chart_scale low = scale_for(bars[gap - 1].second);
    // The right part on a scale of its own, from a tick below its lowest end.
    const double tick = scale_for((top - 0.9 * lowest) * 2.5).tick; // two or three ticks
    // In that example the lower scale ends at 15 and the upper tick is 5, so the right part
    // resumes at 5 * floor(43.2 / 5) = 40, left of the bar's lowest end.
    const double resume = tick * std::floor(0.9 * lowest / tick);
    // The right part must resume clearly past the lower scale. This also keeps the divisor in
    // value_axis::at, resume less low.max, above zero.
    if (resume <= low.max * 1.2)
        return std::nullopt;
    // One percent of headroom keeps the longest bar off the edge: 50.5 rounds up to 55 here. The
    // lower part gets the first 70% of the pixels.
    const chart_scale high{tick, resume + tick * std::ceil((top * 1.01 - resume) / tick)};
    return axis_break{low, high, resume, from + (to - from) * 0.7};
}

std::string draw_axis_across(const value_axis& a, const std::string& unit)
{
    std::string svg;
    const auto tick = [&](double t, const chart_scale& s) {
        svg += line(a.at(t), a.cross_from, a.at(t), a.cross_to, "#ddd");
        svg += svg_text(a.at(t), a.cross_to + 16, tick_label(t, s), "text-anchor=\"middle\" fill=\"#444\"");
    };
    if (a.cut) {
        // The half tick of slack lets the last tick through when repeated addition has drifted
        // slightly above the maximum.
        for (double t = 0; t <= a.cut->low.max + a.cut->low.tick / 2; t += a.cut->low.tick)
            tick(t, a.cut->low);
        for (double t = a.cut->resume; t <= a.scale.max + a.scale.tick / 2; t += a.scale.tick)
            tick(t, a.scale);
        // The break's mark: two slants across the axis' foot.
        for (const double x : {a.cut->split + 9, a.cut->split + BREAK_PX - 9})
            svg += line(x - 4, a.cross_to + 5, x + 4, a.cross_to - 5, "#444");
    } else {
        for (double t = 0; t <= a.scale.max + a.scale.tick / 2; t += a.scale.tick)
            tick(t, a.scale);
    }
    if (!unit.empty())
        svg += svg_text((a.from + a.to) / 2, a.cross_to + 32, unit, "text-anchor=\"middle\" fill=\"#444\"");
    return svg;
}

std::string draw_axis_up(const value_axis& a, const std::string& unit)
{
    std::string svg;
    for (double t = 0; t <= a.scale.max + a.scale.tick / 2; t += a.scale.tick) {
        svg += line(a.cross_from, a.at(t), a.cross_to, a.at(t), "#ddd");
        // The labels end 6 px left of the grid, and the 4 px lower their baseline so that the
        // digits sit level with the line.
        svg += svg_text(a.cross_from - 6, a.at(t) + 4, tick_label(t, a.scale), "text-anchor=\"end\" fill=\"#444\"");
    }
    // The text is written at the origin, then turned and moved, so it rotates about its own middle
    // and not about the chart's corner.
    if (!unit.empty())
        svg += "<text x=\"0\" y=\"0\" transform=\"translate(" + svg_num(a.cross_from - 44) + ","
            + svg_num((a.from + a.to) / 2) + ") rotate(-90)\" text-anchor=\"middle\" fill=\"#444\">" + xml_escape(unit)
            + "</text>\n";
    return svg;
}

placed_chart draw_legend(
    double x, double y, const std::vector<std::pair<std::string, std::string>>& colour_and_label, double width_px)
{
    std::string svg;
    double top = y;
    for (const auto& [colour, label] : colour_and_label) {
        svg += "<rect x=\"" + svg_num(x) + "\" y=\"" + svg_num(top) + "\" width=\"12\" height=\"12\" fill=\"" + colour
            + "\"/>\n";
        // Each wrapped line moves top down by 18, so a label of two lines makes its row 36 px high
        // and the next box starts below it.
        for (const std::string& line : wrap_text(label, width_px - 18, 13)) {
            svg += svg_text(x + 18, top + 11, line);
            top += 18;
        }
    }
    return {svg, static_cast<int>(top - y)};
}

// The grey range is drawn first so that the black interval covers it where they overlap. Both ends
// of the interval must be given; with either one null, the black line runs from min to max.
std::string draw_whiskers(const value_axis& a, double mid, double half, const whiskers& w, double& right)
{
    std::string svg;
    const bool interval = w.low && w.high;
    // Min to max only where it shows beyond the interval: a legend names it then.
    if (range_beyond_interval(w.min, w.max, w.low, w.high))
        svg += line(a.at(w.min), mid, a.at(w.max), mid, RANGE_COLOUR);
    const double low = interval ? *w.low : w.min;
    const double high = interval ? *w.high : w.max;
    svg += line(a.at(low), mid, a.at(high), mid, "black");
    for (const double end : {low, high})
        svg += line(a.at(end), mid - half, a.at(end), mid + half, "black");
    // The farther of the two ends, since the interval can reach past the maximum.
    right = std::max(a.at(w.max), a.at(high));
    return svg;
}

std::string whiskers_words(bool every_interval, bool range_shown)
{
    if (!every_interval)
        return "whiskers: min to max, too few rounds for an interval";
    return range_shown ? "whiskers: 95% interval; grey: min to max" : "whiskers: 95% interval";
}

bool range_beyond_interval(double min, double max, const double* low, const double* high)
{
    // Beyond by a thousandth of the range at least: else drawn under the interval.
    const double slack = (max - min) * 1e-3;
    // Without an interval the answer is no, because min to max is then the black line itself. For
    // a range of 10 to 20 the slack is 0.01, so an interval starting at 10.005 hides the grey line
    // and one at 10.5 shows it.
    return low && high && (min < *low - slack || max > *high + slack);
}

// y is the baseline, so the box reaches three quarters of the font size above it and a fifth
// below. Ten characters at 13 px are 80.6 px wide, and centred text starts 40.3 px left of x.
text_box box_of(double x, double y, const std::string& text, int font_px, anchor a)
{
    const double w = text_width(text, font_px);
    const double left = a == anchor::end ? x - w : a == anchor::middle ? x - w / 2 : x;
    return {left, y - 0.75 * font_px, left + w, y + 0.2 * font_px};
}

bool crosses(const segment& s, const text_box& b)
{
    // The segment clipped against the box: it crosses where anything is left.
    double t0 = 0;
    double t1 = 1;
    const double dx = s.x2 - s.x1;
    const double dy = s.y2 - s.y1;
    // One entry a side, in the order left, right, top, bottom: p is how fast the segment moves out
    // through that side, q how far inside it the start lies.
    const double p[] = {-dx, dx, -dy, dy};
    const double q[] = {s.x1 - b.left, b.right - s.x1, s.y1 - b.top, b.bottom - s.y1};
    for (int i = 0; i < 4; ++i) {
        // A segment parallel to a side never meets it, so it misses the box if it starts outside
        // and is left to the other sides if not.
        if (p[i] == 0) {
            if (q[i] < 0)
                return false;
            continue;
        }
        const double t = q[i] / p[i];
        // Moving inwards raises the start of what is left, moving outwards lowers its end. From
        // 0,0 to 10,10 against a box from 4 to 6 leaves 0.4 to 0.6. A segment that only touches
        // the box, or lies wholly inside, counts as crossing.
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1)
            return false;
    }
    return true;
}

const char* anchor_attribute(anchor a)
{
    switch (a) {
    case anchor::start: return "text-anchor=\"start\"";
    case anchor::middle: return "text-anchor=\"middle\"";
    case anchor::end: return "text-anchor=\"end\"";
    }
    // Reached only by a value outside the enum, since each named anchor returns above.
    return "";
}
