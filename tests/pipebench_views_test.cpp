// What each view renders from a saved record, held to the text it rendered
// before: a run (an old record and a new one), a sweep, a matrix and a
// comparison, in every form. PIPEBENCH_WRITE_VIEWS=1 writes the expected files
// anew instead; read the difference before committing it.
// Then what every view must hold of any record: every figure a row, every CSV
// row every column, JSON that compare reads back, escaping.

#include "analysis/comparison.h"
#include "analysis/run_analysis.h"
#include "check_words.h"
#include "hosts/matrix_plan.h"
#include "measure/rounds.h"
#include "model/record.h"
#include "report_line.h"
#include "views/compare_view.h"
#include "views/forms.h"
#include "views/json.h"
#include "views/matrix_view.h"
#include "views/rows.h"
#include "views/run_view.h"
#include "views/svg.h"

#include "parse_words.h"
#include "csv_columns.h"
#include "run_records.h"
#include "view_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each rendered form against its file, or written anew; elsewhere an ending
// of elsewhere's.
void expect_views(const std::string& name, const std::map<std::string, std::string>& rendered,
    const std::map<std::string, std::string>& elsewhere = {})
{
    // Only the variable's presence counts, so setting it to 0 also writes. A writing run compares
    // nothing here, and its success says nothing about the views; run again without the variable
    // to check the new files.
    const bool write = std::getenv("PIPEBENCH_WRITE_VIEWS") != nullptr;
    for (const auto& [ending, text] : rendered) {
        const auto moved = elsewhere.find(ending);
        // An entry of elsewhere is a whole path, not a directory. For old-run the ending svg leads
        // to docs/pipebench-run.svg, while csv, which has no entry, stays old-run.csv under VIEWS.
        const std::string path = moved != elsewhere.end() ? moved->second : VIEWS + "/" + name + "." + ending;
        // Binary mode keeps a newline from becoming two bytes on Windows, so the file holds
        // exactly the text that was rendered.
        if (write)
            std::ofstream(path, std::ios::binary) << text;
        else
            EXPECT_EQ(text, slurp(path)) << path;
    }
}

// Every form of the table of views, by the ending of its file here.
std::map<std::string, std::string> forms_of(const view_source& source)
{
    // Keyed by the option that selects the form. A form added to the program needs an entry here,
    // and then an expected file for each record rendered through it.
    const std::map<std::string, std::string> endings{{"", "txt"}, {"--csv", "csv"}, {"--markdown", "md"},
        {"--json", "out.json"}, {"--svg", "svg"}, {"--html", "html"}, {"--openmetrics", "prom"}};
    std::map<std::string, std::string> rendered;
    // Walks the program's own table rather than a list kept here, so a new form cannot be left
    // untested by forgetting it.
    for (const view_form& f : view_forms()) {
        // A form for runs only is left out of a comparison's map, so expect_views asks for no file
        // of it.
        if (f.runs_only && source.comparison)
            continue;
        const auto ending = endings.find(f.option);
        EXPECT_NE(ending, endings.end()) << f.option << ": a form with no expected file";
        // EXPECT_NE records a failure but does not return, so the end iterator has to be kept from
        // the dereference here as well.
        if (ending != endings.end())
            rendered[ending->second] = f.render(source);
    }
    return rendered;
}

// The analysis is computed afresh from the record, so the expected files hold the statistics as
// well as the layout: a change in analyse() shows up as a difference in the text.
std::map<std::string, std::string> run_forms(const run_record& r)
{
    // Both arguments live until forms_of has rendered everything into strings, so the returned map
    // depends on neither.
    const analysis a = analyse(r);
    return forms_of(run_source(r, a));
}

// The document is built from the same report that goes into the source, so the forms cannot
// disagree about which comparison they show.
std::map<std::string, std::string> compare_forms(const comparison_report& report)
{
    return forms_of(compare_source(report, compare_document(report)));
}

// The README's run is the old record: its JSON and its chart in docs/ are
// those forms of it as today's code makes them, held here as the others are.
TEST(Views, ARunRendersAsItDid)
{
    expect_views("run", run_forms(fixture("run")));
    const std::string docs = DOCS_DIR;
    // Only these two endings go to docs/. In writing mode this call therefore rewrites the
    // README's JSON and chart along with the test's own files.
    expect_views("old-run", run_forms(fixture("old-run")),
        {{"out.json", docs + "/pipebench-run.json"}, {"svg", docs + "/pipebench-run.svg"}});
}

TEST(Views, ASweepRendersAsItDid)
{
    expect_views("sweep", run_forms(fixture("sweep")));
}

TEST(Views, AMatrixRendersAsItDid)
{
    expect_views("matrix", run_forms(matrix_record()));
}

TEST(Views, AComparisonRendersAsItDid)
{
    // A side is a list of file names and a list of records matched by position, so the two must be
    // equally long and in the same order.
    const run_side before{{"run.json"}, {fixture("run")}};
    const run_side after{{"run-after.json"}, {fixture("run-after")}};
    expect_views("compare", compare_forms(compare_records(before, {after})));
    // Several runs a side, and of different kinds: an old record beside a new one, against a sweep
    // beside a plain run. The first comparison has a single run on each side and reaches none of
    // this.
    const run_side both{{"run.json", "old-run.json"}, {fixture("run"), fixture("old-run")}};
    const run_side sweep{{"sweep.json", "run-after.json"}, {fixture("sweep"), fixture("run-after")}};
    expect_views("compare-sides", compare_forms(compare_records(both, {sweep})));
}

// A cell a spreadsheet would run as a formula is quoted, as spreadsheet
// exports do; a number in a column of numbers stays a number, negative or not.
TEST(Views, CsvCellsAreNeverFormulas)
{
    // The column's type decides, not only the text: "-3" gets an apostrophe in a text column,
    // while "-3.25" in a numeric one does not. The exemption needs the whole cell to be a number,
    // so "-1-2" and "-3.25)" are still quoted though they start like one.
    const struct {
        std::string text;
        bool numeric;
        // The apostrophe goes in first and the CSV quoting around it. A formula holding double
        // quotes ends up with the apostrophe inside the outer quotes and its own quotes doubled;
        // "+cmd" needs no outer quotes and gets the apostrophe alone.
        std::string field;
    } cases[] = {
        {"=HYPERLINK(\"http://x\")", false, "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+cmd", false, "'+cmd"},
        {"-2+3", false, "'-2+3"},
        {"@SUM(A1:A9)", false, "'@SUM(A1:A9)"},
        {"\tx", false, "'\tx"},
        {"-3", false, "'-3"}, // a name is text, even a name like a number
        {"a=b", false, "a=b"},
        {"-3.25", true, "-3.25"},
        {"-1e-3", true, "-1e-3"},
        {"+4", true, "+4"},
        {"-3.25)", true, "'-3.25)"},
        {"-1-2", true, "'-1-2"},
        {"-", true, "'-"},
        {"=1", true, "'=1"},
        {"0.5", true, "0.5"},
    };
    for (const auto& c : cases) {
        document doc;
        // The second column is there to catch spilling: if a cell were badly quoted, "end" would
        // no longer follow it as the second and last field of the row.
        doc.data.columns = {{"name", c.numeric, {"name"}}, {"after", false, {"after"}}};
        doc.data.rows = {{cell{c.text}, cell{"end"}}};
        EXPECT_EQ(render_csv(doc), "name,after\n" + c.field + ",end\n") << c.text;
    }
    // Through a run's record: a contender named as a formula.
    run_record r = fixture("run");
    // The prefix goes before the contender's name, so the figure's name itself starts with the
    // equals sign and reaches the first cell of its row.
    for (figure& f : r.figures)
        if (f.name.rfind("FIFO:", 0) == 0)
            f.name = "=1+1 " + f.name;
    const std::string csv = render_csv(run_document(r, analyse(r)));
    EXPECT_NE(csv.find("\n\"'=1+1 FIFO: drain time\","), std::string::npos) << csv;
    EXPECT_EQ(csv.find("\n=1+1"), std::string::npos);
}

// Markdown shows a label as it is: no tag, no link, no emphasis, and a
// newline does not end the line, nor a table's row.
TEST(Views, MarkdownShowsLabelsAsText)
{
    // Two expectations, because position matters. "#", "-", ">" and "1." open a block only at the
    // start of a line, so they are escaped there and left alone in a cell; a pipe ends a cell and
    // is escaped only there. "1.08x" has no space after its dot, so it is no list item and stays.
    // The ampersand is escaped too, or a label spelling out an entity would be shown as the
    // character.
    const struct {
        std::string text;
        std::string line; // in a line of text
        std::string in_cell;
    } cases[] = {
        {"<script>alert(1)</script>", "&lt;script>alert(1)&lt;/script>", "&lt;script>alert(1)&lt;/script>"},
        {"a\nb\r\nc", "a b  c", "a b  c"},
        {"a | b", "a | b", "a \\| b"},
        {"[x](javascript:y)", "\\[x\\](javascript:y)", "\\[x\\](javascript:y)"},
        {"*bold* _it_ `code`", "\\*bold\\* \\_it\\_ \\`code\\`", "\\*bold\\* \\_it\\_ \\`code\\`"},
        {"ends in \\", "ends in \\\\", "ends in \\\\"},
        {"&lt;b&gt;", "&amp;lt;b&amp;gt;", "&amp;lt;b&amp;gt;"},
        {"# heading", "\\# heading", "# heading"},
        {"- item", "\\- item", "- item"},
        {"> quote", "\\> quote", "> quote"},
        {"1. first", "1\\. first", "1. first"},
        {"1.08x the time", "1.08x the time", "1.08x the time"},
    };
    // A carriage return and a newline each become a space of their own, which is why "b\r\nc"
    // comes out with two spaces.
    for (const auto& c : cases) {
        EXPECT_EQ(markdown_text(c.text), c.line) << c.text;
        EXPECT_EQ(markdown_cell(c.text), c.in_cell) << c.text;
    }
    document doc;
    block b;
    b.what = block::kind::grid;
    // The flag marks a column of numbers, which shows as the right-aligned "---:" in the rule
    // under the header.
    b.grid.columns = {{"name"}, {"value", true}};
    b.grid.rows = {{cell{"run\n| x | y |"}, cell{"1"}}};
    doc.blocks.push_back(b);
    doc.blocks.push_back(block{block::kind::lines, "", {"named <b>a\nb</b>"}, {}, true});
    // One grid row in, one table row out: the newline is a space and the three pipes are escaped,
    // so the row still has two cells. A blank line parts the table from the text after it, which
    // would otherwise be read as another row.
    EXPECT_EQ(render_markdown(doc), "| name | value |\n|---|---:|\n| run \\| x \\| y \\| | 1 |\n\nnamed &lt;b>a b&lt;/b>\n");
    // Through a run's record: a contender named with a newline and a tag keeps its rows whole.
    run_record r = fixture("run");
    // The name is held twice, as the contender's label and as the start of its figures' names, so
    // both are changed alike to keep the record consistent.
    for (contender_info& c : r.contenders)
        if (c.label == "FIFO")
            c.label = "FIFO\n| <script>x</script> |";
    // substr(4) drops "FIFO" and keeps the rest, so "FIFO: drain time" still ends in ": drain
    // time" behind the new label.
    for (figure& f : r.figures)
        if (f.name.rfind("FIFO:", 0) == 0)
            f.name = "FIFO\n| <script>x</script> |" + f.name.substr(4);
    const std::string markdown = render_markdown(run_document(r, analyse(r)));
    EXPECT_EQ(markdown.find("<script>"), std::string::npos) << markdown;
    // Had the newline survived, the rest of the name would start a line of its own and look like a
    // new row; this searches for such a line.
    EXPECT_EQ(markdown.find("\n| &lt;script>"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("\n| FIFO \\| &lt;script>x&lt;/script> \\|: drain time | s |"), std::string::npos) << markdown;
}

} // namespace

namespace {

// The table of a run, a sweep, a matrix and two comparisons fits the width it
// is given, into a pipe (100) and on a terminal of 80, and loses no word.
TEST(Views, TheTableFitsItsWidth)
{
    // Records, analyses and reports are named locals rather than temporaries, so they outlive the
    // sources in cases, which are rendered until the end of the test.
    const run_record run = fixture("run");
    const run_record sweep = fixture("sweep");
    const run_record matrix = matrix_record();
    const analysis run_a = analyse(run);
    const analysis sweep_a = analyse(sweep);
    const analysis matrix_a = analyse(matrix);
    const run_side before{{"run.json"}, {fixture("run")}};
    const run_side after{{"run-after.json"}, {fixture("run-after")}};
    const run_side both{{"run.json", "old-run.json"}, {fixture("run"), fixture("old-run")}};
    const run_side sides{{"sweep.json", "run-after.json"}, {fixture("sweep"), fixture("run-after")}};
    const comparison_report one = compare_records(before, {after});
    const comparison_report many = compare_records(both, {sides});
    const struct {
        const char* name;
        view_source source;
    } cases[] = {
        {"run", run_source(run, run_a)},
        {"sweep", run_source(sweep, sweep_a)},
        {"matrix", run_source(matrix, matrix_a)},
        {"compare", compare_source(one, compare_document(one))},
        {"compare, runs a side", compare_source(many, compare_document(many))},
    };
    // A multiset counts repeats, so losing one of two equal words is noticed, while line breaks
    // and padding, which wrapping changes, are ignored.
    const auto words = [](const std::string& text) {
        std::istringstream in(text);
        std::multiset<std::string> all;
        for (std::string w; in >> w;)
            all.insert(w);
        return all;
    };
    for (const auto& c : cases) {
        view_source wide = c.source;
        // A width no line reaches gives the unwrapped text to compare with. The second member asks
        // for the detail of the noise, which is off here.
        wide.layout = {100000, false};
        const std::string unwrapped = default_form().render(wide);
        // A table already narrower than 100 would pass the checks below without being wrapped at
        // all, so each case must first prove too wide.
        EXPECT_GT(widest_line(unwrapped), 100u) << c.name << ": a case that needs no fitting";
        for (const std::size_t width : {100u, 80u}) {
            view_source fitted = c.source;
            fitted.layout = {width, false};
            const std::string text = default_form().render(fitted);
            EXPECT_LE(widest_line(text), width) << c.name << " at " << width << ":\n" << text;
            // Wrapped, not cut: every word is there, except a word wider than
            // its column, broken inside it.
            if (c.name != std::string("compare, runs a side")) {
                // Equality holds only while no word is broken, since each piece would count as a
                // word; hence the case left out above.
                EXPECT_EQ(words(text), words(unwrapped)) << c.name << " at " << width;
            }
        }
    }
    // The detail of the noise, when asked for, is the analysis' every line.
    view_source verbose = cases[0].source;
    verbose.layout = {100000, true};
    for (const std::string& line : run_a.noise)
        EXPECT_NE(default_form().render(verbose).find(line), std::string::npos) << line;
    // front() needs at least one line of noise, so a new saved run must still have an analysis
    // that yields one.
    EXPECT_EQ(default_form().render(cases[0].source).find(run_a.noise.front()), std::string::npos);
}

// Markdown opens with the answer, as the table does.
TEST(Views, MarkdownOpensWithTheAnswer)
{
    for (const char* name : {"run", "old-run", "sweep"}) {
        const run_record r = fixture(name);
        const analysis a = analyse(r);
        const std::vector<std::string> answer = run_headline(r, a);
        // Only the run's answer has its length fixed, at three lines. The others may have any
        // length, and an empty answer is skipped below.
        EXPECT_EQ(answer.size(), name == std::string("run") ? 3u : answer.size()) << name;
        if (answer.empty())
            continue;
        const std::string md = render_markdown(run_source(r, a).doc);
        std::istringstream in(md);
        std::vector<std::string> lines;
        // Collects as many non-blank lines as the answer has, so blank lines between paragraphs do
        // not count. The comparison is with the headline as it stands, so it relies on the
        // rendering leaving these lines unaltered.
        for (std::string line; std::getline(in, line) && lines.size() < answer.size();)
            if (!line.empty())
                lines.push_back(line);
        EXPECT_EQ(lines, answer) << name << ":\n" << md.substr(0, 600);
    }
}

TEST(Views, JsonIsWhatCompareReadsBack)
{
    // Two contenders, the second with the first's times scaled by 0.9, which gives the comparison
    // its verdict of "faster" further down.
    const run_record r = record_with(TEN_TIMES, scaled(TEN_TIMES, 0.9));
    const std::string text = record_json(r, analyse(r));
    const read_result back = parse_record(text);
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.record.machine.processor, "Some CPU");
    EXPECT_EQ(back.record.machine.pipe_max_size, 1048576);
    EXPECT_EQ(back.record.placement, r.placement);
    EXPECT_EQ(back.record.rounds, 10);
    // ASSERT rather than EXPECT: the loop indexes both lists by the same i, and a shorter one read
    // back would be overrun.
    ASSERT_EQ(back.record.figures.size(), r.figures.size());
    for (std::size_t i = 0; i < r.figures.size(); ++i) {
        EXPECT_EQ(back.record.figures[i].name, r.figures[i].name);
        // Compared exactly, not nearly: the JSON has to carry enough digits for each double to
        // come back as the same value.
        EXPECT_EQ(back.record.figures[i].values, r.figures[i].values);
    }
    ASSERT_EQ(back.record.comparisons.size(), 1u);
    EXPECT_EQ(back.record.comparisons[0].values, r.comparisons[0].values);

    // Parsed a second time as plain JSON to reach what is derived rather than measured, such as
    // the interval and the verdict, which the checks on the record above do not cover.
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["program"], "pipebench");
    const auto& drain = j["figures"][0];
    EXPECT_EQ(drain["name"], "pipefill | pipedrain: drain time");
    EXPECT_EQ(drain["values"].size(), 10u);
    EXPECT_DOUBLE_EQ(drain["ci_low"].get<double>(), 0.98);
    EXPECT_DOUBLE_EQ(drain["ci_high"].get<double>(), 1.02);
    EXPECT_EQ(j["comparisons"][0]["verdict"], "faster");
    EXPECT_EQ(j["checks"][0]["outcome"], "ok, exact");
}

TEST(Views, RecordsThatAreNotRuns)
{
    // Each text is refused for one reason, and the message has to name the place. In the second
    // case the doubled comma is the 17th character of the third line, hence column 17. 1e999 does
    // not fit a double and fails in the JSON parser; 1e308 fits and is turned away by the range
    // check instead.
    const struct {
        std::string text;
        std::string error_start;
    } cases[] = {
        {"", "not JSON: line 1, column 1: syntax error while parsing value - unexpected end of input"},
        {"{\n  \"program\": \"pipebench\",\n  \"figures\": [1,, 2]", "not JSON: line 3, column 17: syntax error"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"t\", \"values\": [1, -2]}]}",
            "t: a value that is negative or not finite"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"t\", \"values\": [1e999]}]}",
            "not JSON: number overflow"},
        {"{\"program\": \"something else\", \"figures\": []}", "not a pipebench run"},
        {"{\"program\": \"pipebench\"}", "not a pipebench run"},
        {"[1, 2, 3]", "not a pipebench run"},
        // A later format, and values no run gives: refused, not shown as figures.
        {"{\"program\": \"pipebench\", \"format\": 3, \"figures\": []}", "format 3: this version reads formats 1 to 2"},
        {"{\"program\": \"pipebench\", \"format\": \"1\", \"figures\": []}", "format \"1\": this version reads formats 1 to 2"},
        {"{\"program\": \"pipebench\", \"contenders\": [{\"label\": \"a\"}], \"figures\": [{\"name\": \"a: drain time\","
         " \"contender\": 9999, \"values\": [1]}]}",
            "a: drain time: contender 9999, but the run has 1"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"a: drain time\", \"unit\": \"s\", \"values\": [1, 0]}]}",
            "a: drain time: a time or throughput of 0"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"a: throughput\", \"quantity\": \"throughput\","
         " \"values\": [0]}]}",
            "a: throughput: a time or throughput of 0"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"t\", \"values\": [1e308]}]}",
            "t: a value beyond any a run gives: 1e+308"},
        {"{\"program\": \"pipebench\", \"figures\": [{\"name\": \"t\", \"values\": [1, 1e-300]}]}",
            "t: a value below any a run gives but 0: 1e-300"},
        {"{\"program\": \"pipebench\", \"contenders\": [{\"label\": \"a\"}], \"figures\": [{\"name\": \"a: drain time\","
         " \"contender\": 0.5, \"values\": [1]}]}",
            "a: drain time: contender 0.5: not a whole number"},
    };
    // rfind from position 0 can match only at the very start, so this is a prefix test: the
    // message may go on after the part given.
    for (const auto& c : cases)
        EXPECT_EQ(parse_record(c.text).error.rfind(c.error_start, 0), 0u) << c.text << ": " << parse_record(c.text).error;
}

TEST(Views, FiguresThatCannotBeReadAreLeftOutAndSaid)
{
    // Five entries, of which only the first is usable. Members that are not known are passed over
    // without a word, both in the record and in a figure.
    const read_result r = parse_record(R"({"program": "pipebench", "future_field": {"a": 1}, "figures": [
        {"name": "kept", "unit": "s", "values": [1, 2], "new_member": true},
        {"unit": "s", "values": [1]},
        {"name": "bad values", "unit": "s", "values": [1, "x"]},
        {"name": "no values", "unit": "s"},
        7]})");
    // Leaving figures out is not an error; the record is still usable, and the caller learns of
    // the loss from left_out.
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.record.figures.size(), 1u);
    EXPECT_EQ(r.record.figures[0].name, "kept");
    // A figure without a name is told by its place, counted from 1, so the bare 7 is figure 5; a
    // named one is told by its name. A single "x" among the values drops the whole figure, not
    // just that value.
    EXPECT_EQ(r.left_out, (std::vector<std::string>{"figure 2: no name", "bad values: no values that are numbers",
                              "no values: no values that are numbers", "figure 5: no name"}));
}

TEST(Views, CsvHasAColumnForEveryPartOfAFigure)
{
    run_record r = record_with(TEN_TIMES, {});
    // Added after the record is made, so that one row of the CSV comes from a check rather than a
    // figure.
    r.checks.push_back({2, "FIFO", "differs at offset 32768", check_outcome::not_exact});
    const std::string csv = render_csv(run_document(r, analyse(r)));
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "figure,unit,median,ci_low,ci_high,min,max,rounds,placement,mark");
    // The placement holds a comma and is quoted to remain one cell. The mark is empty, so the row
    // ends in a bare comma.
    EXPECT_NE(csv.find("\n\"pipefill | pipedrain: drain time\",s,1.00,0.98,1.02,0.97,1.03,10,"
                       "\"writer on processor 0, reader on processor 1\",\n"),
        std::string::npos)
        << csv;
    // A check has no numbers: the eight cells between its name and its detail stay empty, which
    // puts the detail under "mark", the tenth column.
    EXPECT_NE(csv.find("\"check FIFO\",,,,,,,,,\"differs at offset 32768\"\n"), std::string::npos) << csv;
}

TEST(Views, XmlEscape)
{
    // Both kinds of quote are escaped, so the result fits an attribute whichever quote encloses
    // it. The ampersands of the new entities must not be escaped again.
    EXPECT_EQ(xml_escape("via 'tr a b' <x> & \"y\""), "via &apos;tr a b&apos; &lt;x&gt; &amp; &quot;y&quot;");
}

TEST(Views, TheTablesOfARunHoldEveryFigure)
{
    const run_record run = fixture("run");
    // The text searched for below includes a 95% interval, so a run too short to have one stops
    // here with the reason.
    ASSERT_GE(run.rounds, 6) << "the saved run has too few rounds for an interval";
    const std::string markdown = render_markdown(run_document(run, analyse(run)));
    EXPECT_NE(markdown.find("| pipefill \\| pipedrain: drain time | s |"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("FIFO took "), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("x the time of the pipe (95% CI "), std::string::npos) << markdown;

    // A sweep's points carry their parameter and value.
    const struct {
        std::string name;
        std::string header;
    } saved[] = {
        {"run", "figure,unit,median,ci_low,ci_high,min,max,rounds,placement,mark\n"},
        {"old-run", "figure,unit,median,ci_low,ci_high,min,max,rounds,placement,mark\n"},
        {"sweep", "figure,unit,sweep_parameter,sweep_value,median,ci_low,ci_high,min,max,rounds,placement,mark\n"},
    };
    // The two sweep columns appear only in a sweep's header; the other records keep the ten-column
    // form, the old one included.
    for (const auto& [name, header] : saved) {
        const run_record r = fixture(name);
        const std::string csv = render_csv(run_document(r, analyse(r)));
        EXPECT_EQ(csv.rfind(header, 0), 0u) << name << "\n" << csv;
        expect_every_row_has_every_column(csv);
        // The name is put between quotes as it stands, so this relies on saved names that hold no
        // double quote and that the CSV writes quoted.
        for (const figure& f : r.figures)
            EXPECT_NE(csv.find("\n\"" + f.name + "\","), std::string::npos) << name << ": " << f.name << "\n" << csv;
    }
}

TEST(Views, ASweepOfTooFewRoundsSaysSo)
{
    // Cuts the saved sweep down to two rounds, the "2" in the sentence expected below.
    const run_record sweep = first_rounds(fixture("sweep"), 2);
    // The width is over a million characters, so the sentences are not wrapped and can be found
    // whole; the flag asks for the detail of the noise too.
    const std::string text = render_text(run_document(sweep, analyse(sweep)), {1 << 20, true});
    EXPECT_NE(text.find("pipe-size sweep: the pair through a pipe of each size:"), std::string::npos) << text;
    EXPECT_NE(text.find("2 counted rounds are too few to tell where the throughput flattens across "), std::string::npos)
        << text;
}

} // namespace
