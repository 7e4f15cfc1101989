#pragma once

#include <string>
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
struct value_axis {
    chart_scale scale;
    double from;   // the pixel of 0
    double to;     // the pixel of scale.max
    double cross_from; // where the grid lines start and end, across the axis
    double cross_to;
    double at(double value) const { return from + (to - from) * value / scale.max; }
};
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

// What a chart's title says its whiskers are.
std::string whiskers_words(bool every_interval);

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
