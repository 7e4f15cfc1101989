#pragma once

#include <string>
#include <optional>
#include <utility>
#include <vector>

// The one SVG writer every chart draws with: the document's preamble, text
// made safe, value axes, legends, and captions that wrap instead of running
// off the edge.

// Text made safe inside XML.
std::string xml_escape(const std::string& text);

// A coordinate, to a tenth of a pixel.
std::string svg_num(double v);

// A round scale for a chart: ticks of 1, 2 or 5 times a power of ten up to
// at least top.
struct chart_scale {
    double tick;
    double max;
};
chart_scale scale_for(double top);

// A part of a chart drawn from its own top, and the height it takes.
struct placed_chart {
    std::string svg;
    int height;
};

// A whole chart: its preamble, title and white ground, then body.
std::string svg_document(int width, int height, const std::string& title, const std::string& body, int font_px = 13);

// One line of text at x, y (its baseline); attributes as written ("text-anchor=\"end\"").
std::string svg_text(double x, double y, const std::string& text, const std::string& attributes = "");

// About how wide text is at a font size: the writer's rule for fitting.
double text_width(const std::string& text, int font_px);

// text broken at spaces into lines that fit width_px.
std::vector<std::string> wrap_text(const std::string& text, double width_px, int font_px);

// Paragraphs of a caption from the baseline y down, each wrapped to width_px;
// the lines they take.
struct caption_lines {
    std::vector<std::string> lines;
    int line_px;
    int height() const { return line_px * static_cast<int>(lines.size()); }
};
caption_lines caption(const std::vector<std::string>& paragraphs, double width_px, int font_px = 11);
std::string draw_caption(const caption_lines& c, double x, double y, const std::string& fill = "#333");

// The values' axis of a chart, from 0 to scale.max: a grid line and a label at
// each tick. Across (values grow to the right, bars) or up (values grow upward).
// A break in an axis across: values up to low.max on the left of split, and
// from resume to the axis' end on the right of split + BREAK_PX, so that one
// far bar (the zero-copy ceiling) does not squeeze the rest to one side.
struct axis_break {
    chart_scale low;
    chart_scale high; // the axis' scale beyond the break
    double resume;
    double split; // the pixel where the break begins
};
inline constexpr double BREAK_PX = 28;

struct value_axis {
    chart_scale scale;
    double from;   // the pixel of 0
    double to;     // the pixel of scale.max
    double cross_from; // where the grid lines start and end, across the axis
    double cross_to;
    std::optional<axis_break> cut = std::nullopt;
    double at(double value) const
    {
        if (!cut)
            return from + (to - from) * value / scale.max;
        if (value <= cut->low.max)
            return from + (cut->split - from) * value / cut->low.max;
        if (value < cut->resume)
            return cut->split + BREAK_PX * (value - cut->low.max) / (cut->resume - cut->low.max);
        return cut->split + BREAK_PX + (to - cut->split - BREAK_PX) * (value - cut->resume) / (scale.max - cut->resume);
    }
};

// Where to break an axis over bars, each drawn from its left end (its lowest
// whisker) to its right: at the widest gap between them, when every bar above
// it starts at 1.8 times the right end of those below or more; else none. The
// pixels from and to are the axis' ends.
std::optional<axis_break> break_for(std::vector<std::pair<double, double>> bars, double from, double to);
std::string draw_axis_across(const value_axis& a, const std::string& unit);
std::string draw_axis_up(const value_axis& a, const std::string& unit);

// Colour boxes with their labels, a row each from the top left x, y, a label
// that would pass width_px wrapped under itself.
placed_chart draw_legend(
    double x, double y, const std::vector<std::pair<std::string, std::string>>& colour_and_label, double width_px);

// A bar's whiskers across a, at mid, half tall: the 95% interval (low, high)
// in black with its ends, and min to max as a thin grey line beneath it; with
// no interval (too few rounds), min to max in black. The right end of what it
// drew, for a label after it.
struct whiskers {
    double min;
    double max;
    const double* low;  // the interval, or nullptr
    const double* high;
};
std::string draw_whiskers(const value_axis& a, double mid, double half, const whiskers& w, double& right);

// What a chart's title says its whiskers are: grey only where a min to max
// line shows beyond an interval.
std::string whiskers_words(bool every_interval, bool range_shown = true);

// Whether the thin min to max line shows beyond the interval's whiskers.
bool range_beyond_interval(double min, double max, const double* low, const double* high);

// One meaning a colour, in every chart: a contender's bar, the zero-copy
// ceiling (its bar and its line), one that failed or is not exact, and the
// thin min to max line (the interval is black).
inline constexpr char BAR_COLOUR[] = "#2e86c1";
inline constexpr char CEILING_COLOUR[] = "#16a085";
inline constexpr char FAILED_COLOUR[] = "#c0392b";
inline constexpr char RANGE_COLOUR[] = "#aaa";

// Where a line of text lies, by the writer's rule for its width, and whether
// a straight line passes through it: what places a label clear of a curve.
struct text_box {
    double left, top, right, bottom;
};
enum class anchor { start, middle, end };
text_box box_of(double x, double y, const std::string& text, int font_px, anchor a);
struct segment {
    double x1, y1, x2, y2;
};
bool crosses(const segment& s, const text_box& b);
const char* anchor_attribute(anchor a); // "text-anchor=\"middle\"", ...
