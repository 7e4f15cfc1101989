// Every chart, drawn from saved records made harder to lay out (a long kernel
// name, long labels of contenders and hosts), read back from the SVG it emits:
// no text outside the canvas, no label over a line that carries data (a
// curve, a whisker, a marked level), and the render by rsvg-convert, where it
// is installed, does not fail.

#include "analysis/comparison.h"
#include "analysis/run_analysis.h"
#include "measure/process.h"
#include "support.h"
#include "views/compare_view.h"
#include "views/forms.h"
#include "views/matrix_view.h"
#include "views/run_view.h"
#include "views/svg.h"

#include "view_records.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct box {
    double left, top, right, bottom;
    std::string text;
};

struct geometry {
    double width = 0;
    double height = 0;
    std::vector<box> texts;
    std::vector<segment> lines; // those that carry data: not the grid
};

// An attribute's value in an element, as written: "" where it has none.
std::string word_in(const std::string& element, const std::string& name)
{
    const std::string key = " " + name + "=\"";
    const std::size_t at = element.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + key.size();
    return element.substr(from, element.find('"', from) - from);
}

double number_in(const std::string& element, const std::string& name, double otherwise = 0)
{
    const std::string word = word_in(element, name);
    return word.empty() ? otherwise : std::stod(word);
}

// An entity of XML as one character, for the width of the text.
std::string unescaped(std::string text)
{
    for (std::size_t amp = text.find('&'); amp != std::string::npos; amp = text.find('&', amp + 1)) {
        const std::size_t semi = text.find(';', amp);
        if (semi != std::string::npos)
            text.replace(amp, semi - amp + 1, "&");
    }
    return text;
}

// The chart's texts and data lines, each moved by the groups around it. The
// writer puts one element on a line.
geometry read_chart(const std::string& svg)
{
    geometry g;
    std::vector<double> shifts{0};
    std::istringstream lines(svg);
    int font = 13;
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("<svg ", 0) == 0) {
            g.width = number_in(l, "width");
            g.height = number_in(l, "height");
            font = static_cast<int>(number_in(l, "font-size", 13));
        } else if (l.rfind("<g transform=\"translate(0,", 0) == 0) {
            shifts.push_back(shifts.back() + std::stod(l.substr(l.find(',') + 1)));
        } else if (l.rfind("</g>", 0) == 0) {
            shifts.pop_back();
        } else if (l.rfind("<text ", 0) == 0 && l.find("rotate(") == std::string::npos) {
            const std::size_t open = l.find('>');
            const std::string text = unescaped(l.substr(open + 1, l.rfind("</text>") - open - 1));
            const int px = static_cast<int>(number_in(l, "font-size", font));
            const double x = number_in(l, "x");
            const double y = number_in(l, "y") + shifts.back();
            const double w = text_width(text, px);
            const std::string anchor = word_in(l, "text-anchor");
            const double left = anchor == "end" ? x - w : anchor == "middle" ? x - w / 2 : x;
            g.texts.push_back({left, y - 0.75 * px, left + w, y + 0.2 * px, text});
        } else if (l.rfind("<line ", 0) == 0) {
            const std::string stroke = word_in(l, "stroke");
            if (stroke == "#ddd" || stroke == "#eee")
                continue;
            const double s = shifts.back();
            g.lines.push_back({number_in(l, "x1"), number_in(l, "y1") + s, number_in(l, "x2"), number_in(l, "y2") + s});
        } else if (l.rfind("<polyline ", 0) == 0) {
            std::istringstream points(word_in(l, "points"));
            std::vector<std::pair<double, double>> at;
            for (std::string p; points >> p;)
                at.emplace_back(std::stod(p.substr(0, p.find(','))), std::stod(p.substr(p.find(',') + 1)) + shifts.back());
            for (std::size_t i = 1; i < at.size(); ++i)
                g.lines.push_back({at[i - 1].first, at[i - 1].second, at[i].first, at[i].second});
        }
    }
    return g;
}

// Whether the segment passes through the text, by the writer's own test.
bool crosses(const segment& s, const box& b)
{
    return ::crosses(s, text_box{b.left, b.top, b.right, b.bottom});
}

void expect_laid_out(const std::string& name, const std::string& svg)
{
    const geometry g = read_chart(svg);
    ASSERT_GT(g.width, 0) << name;
    ASSERT_FALSE(g.texts.empty()) << name;
    for (const box& t : g.texts) {
        EXPECT_TRUE(t.left >= 0 && t.right <= g.width && t.top >= 0 && t.bottom <= g.height)
            << name << ": outside the canvas (" << g.width << "x" << g.height << "): '" << t.text << "' at " << t.left
            << "," << t.top << "-" << t.right << "," << t.bottom;
        for (const segment& s : g.lines)
            EXPECT_FALSE(crosses(s, t)) << name << ": '" << t.text << "' lies over the line " << s.x1 << "," << s.y1
                                        << " to " << s.x2 << "," << s.y2;
    }
    // And it renders.
    if (const std::string missing = missing_tools({"rsvg-convert"}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string tool = find_program("rsvg-convert");
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/" + name + ".svg";
    std::ofstream(path) << svg;
    int status = 0;
    waitpid(spawn({tool, path, "-o", path + ".png"}, {CLOSED, CLOSED, 2}), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": rsvg-convert failed";
    EXPECT_EQ(slurp(path + ".png").substr(1, 3), "PNG") << name;
    fs::remove_all(dir);
}

// A record's labels made long, as a --name or a --via command line makes them.
run_record with_long_labels(run_record r)
{
    for (contender_info& c : r.contenders)
        if (c.label == "cat filter" || c.label == "FIFO")
            c.label += " through a carrier with a long name given by --name for this run";
    return r;
}

std::string svg_of(const run_record& r)
{
    const analysis a = analyse(r);
    for (const view_form& f : view_forms())
        if (std::string(f.option) == "--svg")
            return f.render(run_source(r, a));
    return "";
}

// The test every label is held to: a segment through, beside, ending inside,
// and along the edge of a box.
TEST(Charts, ASegmentCrossesATextBoxOnlyWhereItPassesThroughIt)
{
    const text_box b{10, 10, 20, 20};
    const struct {
        segment s;
        bool crosses;
    } cases[] = {
        {{0, 15, 30, 15}, true},   // straight through
        {{0, 0, 30, 30}, true},    // corner to corner
        {{0, 25, 30, 25}, false},  // below it
        {{15, 15, 40, 40}, true},  // starts inside
        {{21, 0, 21, 30}, false},  // beside it, upright
        {{0, 0, 9, 30}, false},    // slanting past
        {{12, 12, 12, 12}, true},  // a point inside
    };
    for (const auto& c : cases)
        EXPECT_EQ(crosses(c.s, b), c.crosses) << c.s.x1 << "," << c.s.y1 << " " << c.s.x2 << "," << c.s.y2;
}

TEST(Charts, EveryChartKeepsItsTextOnTheCanvasAndOffItsLines)
{
    expect_laid_out("run", svg_of(fixture("run")));
    expect_laid_out("run-long-labels", svg_of(with_long_labels(fixture("run"))));
    expect_laid_out("old-run", svg_of(fixture("old-run")));
    // The bars, then the pipe-size curve and the pairs curve.
    expect_laid_out("sweep", svg_of(fixture("sweep")));
    expect_laid_out("matrix", svg_of(matrix_record()));
    const run_side before{{"run.json"}, {fixture("run")}};
    const run_side after{{"run-after.json"}, {with_long_labels(fixture("run-after"))}};
    expect_laid_out("compare", compare_svg(compare_records(before, {after})));
}

TEST(Charts, TheyNameWhatTheyDraw)
{
    // Grey is said where a min to max line is drawn, and only there; the
    // ceiling's colour is its bar's and its line's, keyed where it is drawn.
    for (const char* name : {"run", "old-run", "sweep"}) {
        const std::string bars = svg_of(fixture(name));
        const bool grey_drawn = bars.find("stroke=\"#aaa\"") != std::string::npos;
        EXPECT_EQ(bars.find("grey: min to max") != std::string::npos, grey_drawn) << name;
        EXPECT_EQ(bars.find("#7f8c8d"), std::string::npos) << name << ": the old grey of two meanings";
        const std::size_t ceiling_uses = [&] {
            std::size_t n = 0;
            for (std::size_t at = bars.find("#16a085"); at != std::string::npos; at = bars.find("#16a085", at + 1))
                ++n;
            return n;
        }();
        const bool keyed = bars.find("the zero-copy ceiling (the fastest zero-copy pair)") != std::string::npos;
        // Its bar, its line, the line's label and the key: four, or none.
        EXPECT_EQ(ceiling_uses, keyed ? 4u : 0u) << name;
    }
    EXPECT_NE(svg_of(fixture("old-run")).find("grey: min to max"), std::string::npos) << "a case with grey";
    EXPECT_EQ(svg_of(fixture("run")).find("grey: min to max"), std::string::npos) << "a case without";
    EXPECT_NE(svg_of(fixture("run")).find("the zero-copy ceiling (the fastest"), std::string::npos);
    // Whiskers of min to max are not in brackets within the title's brackets.
    run_record few = fixture("run");
    for (figure& f : few.figures)
        f.values.resize(2);
    for (comparison_series& c : few.comparisons)
        c.values.resize(2);
    few.rounds = 2;
    const std::string few_bars = svg_of(few);
    EXPECT_NE(few_bars.find("(median; whiskers: min to max, too few rounds for an interval)"), std::string::npos)
        << few_bars.substr(0, 800);
    const std::string heat = svg_of(matrix_record());
    EXPECT_NE(heat.find("colour: median, GB/s"), std::string::npos);
    EXPECT_NE(heat.find("not measured"), std::string::npos);
    const std::string sweep = svg_of(fixture("sweep"));
    EXPECT_NE(sweep.find("by pairs at once (log scale)"), std::string::npos);
    EXPECT_NE(sweep.find(">pipe size</text>"), std::string::npos);
}

} // namespace

namespace {

// One far bar breaks the axis, so the rest keep the width; a far bar whose
// whiskers reach back among the others does not, nor do bars close together.
TEST(Charts, AFarBarBreaksTheAxis)
{
    const auto far = break_for({{3.0, 3.5}, {2.9, 3.2}, {1.3, 1.4}, {10.9, 11.5}}, 300, 740);
    ASSERT_TRUE(far);
    EXPECT_GE(far->low.max, 3.5);
    EXPECT_LE(far->resume, 10.9);
    EXPECT_GE(far->high.max, 11.5);
    const value_axis axis{far->high, 300, 740, 0, 100, far};
    EXPECT_NEAR(axis.at(0), 300, 1e-9);
    EXPECT_NEAR(axis.at(far->high.max), 740, 1e-9);
    EXPECT_GT(axis.at(3.5) - 300, 0.6 * 440 * 3.5 / far->low.max) << "the near bars keep most of the width";
    EXPECT_LT(axis.at(far->low.max), axis.at(far->resume));
    EXPECT_LT(axis.at(far->resume), axis.at(10.9));
    EXPECT_FALSE(break_for({{3.0, 3.5}, {2.9, 3.2}, {4.0, 65.0}}, 300, 740)) << "its whiskers reach back";
    EXPECT_FALSE(break_for({{3.0, 3.5}, {2.9, 3.2}, {5.0, 6.0}}, 300, 740)) << "close enough for one scale";
    EXPECT_FALSE(break_for({{3.0, 3.5}}, 300, 740));
}

} // namespace
