/*
 * Holds the table of output forms and builds the sources they render. A source maker bundles a
 * document, a title and a function that draws the chart, plus pointers to the data; a form's
 * render function then picks what it needs from that bundle. The plain forms read only the
 * document, JSON and OpenMetrics go back to the data, and the SVG and HTML forms call the chart
 * function. Sources point at the caller's data without owning it, so that data must outlive them.
 */
#include "views/forms.h"

#include "views/compare_view.h"
#include "views/history_view.h"
#include "views/html.h"
#include "views/json.h"
#include "views/matrix_view.h"
#include "views/openmetrics.h"
#include "views/run_view.h"

namespace {

// The answer opens every human form: the document holds it first.
std::string table_of(const view_source& s)
{
    return render_text(s.doc, s.layout);
}

std::string markdown_of(const view_source& s)
{
    // Markdown takes only the verbose flag from the layout; the width matters to the table alone.
    return render_markdown(s.doc, s.layout.verbose);
}

std::string csv_of(const view_source& s)
{
    return render_csv(s.doc);
}

std::string json_of(const view_source& s)
{
    // The pointers that are set tell which kind of source this is. With neither a history nor a
    // comparison, both record and a are dereferenced, so a source of a run has to set the two
    // together.
    if (s.history)
        return history_json(*s.history);
    return s.comparison ? compare_json(*s.comparison) : record_json(*s.record, *s.a);
}

std::string openmetrics_of(const view_source& s)
{
    // A comparison or a history has no record set and gives empty text.
    return s.record ? openmetrics_text(*s.record, *s.a) : "";
}

std::string svg_of(const view_source& s)
{
    // Calling an empty std::function throws, so a source must have its chart set before this form
    // or the HTML one is used; the makers below all set it.
    return s.chart();
}

std::string html_of(const view_source& s)
{
    // The chart is drawn anew on each call, so asking for both SVG and HTML draws it twice.
    return html_page(s.title, s.doc, s.chart(), s.layout.verbose);
}

// --csv and --markdown share one entry in the manual.
constexpr const char* PLAIN_FORMS_MANUAL = R"(Print CSV, or Markdown, instead of the table;
one of them: both is a usage error.
A CSV cell of text that a spreadsheet would take for a formula (beginning
with =, +, \-, @, a tab or a carriage return) begins with a ' instead; a number
stays a number.
Markdown shows every label and line as text: no tag, link or emphasis, and a
newline as a space.
Markdown, the table and the page of
.B \-\-html
open with the answer (the pair's throughput, against the dd pair, the share of
the zero-copy ceiling); the page then shows the chart, then the tables.
The table fits the terminal's width
.RB ( COLUMNS ,
else what the terminal says), or 100 columns into a pipe or a file: sentences
wrap, and a table keeps its columns, wrapping the widest cells.)";

// The row with the empty option must stay first, because default_form returns it by position.
// Fields follow view_form's order: the two flags closing the OpenMetrics row are runs_only and
// whole_runs_only, which the other rows leave false. Text output and file output differ only in
// the second field.
constexpr view_form kForms[] = {
    {"", false, "", table_of},
    {"--csv", false, "print CSV instead of the table", csv_of,
        PLAIN_FORMS_MANUAL},
    {"--markdown", false, "print Markdown instead of the table", markdown_of,
        PLAIN_FORMS_MANUAL},
    {"--json", true, "also write it all as JSON (a run: every round)", json_of,
        R"(Also write the whole run, every round's value, as JSON.
.IP
Each file view's
.I FILE
is taken as it stands: a regular file, or a link, is replaced whole (a link is
never followed, whatever it points at); a FIFO is written in place once a
reader comes, within 10 s, unless another user made it (but the owner of its
directory), whose reader would take the output; a character device in place;
.IR /dev/stdout ,
.I /dev/stderr
and
.IR /dev/fd/ N
are the descriptors they name, written whatever they are; nothing under
.I /dev
(but
.IR /dev/shm )
or
.I /proc
is replaced or made.
A run checks its outputs before its first round (a name too long for its
directory too); two names of one file clash, whether it exists or not (its
directory and its name).
Every file is written whole beside its name first, then all are renamed
together: where one cannot be written, none is replaced; a signal while they
are written lets the renames finish, or leaves the last run's files, and says
which.
Files beside an output named
.RI .pipebench\- PID \- N
of a process gone (a run killed outright) are removed.)"},
    {"--svg", true, "also draw the throughputs as an SVG chart", svg_of,
        R"(Also draw the throughputs as an SVG chart (bars at the median, whiskers at the
95% interval, a grey line from min to max), and each sweep as a line chart.)"},
    {"--html", true, "also write one page with the tables and the chart", html_of,
        R"(Also write one HTML page that stands alone: the tables and lists of the
standard output, then the chart of
.B \-\-svg
inline.
It loads no script, font or image from anywhere.)"},
    {"--openmetrics", true, "also write the figures for Prometheus (a node exporter's textfile)", openmetrics_of,
        R"(Also write the figures in the Prometheus text exposition format, for the
textfile collector of a node exporter
.RB ( \-\-collector.textfile.directory ;
name the file
.IR *.prom ):
the gauges
.BR pipebench_figure_median ,
.B pipebench_figure_ci_low
and
.B pipebench_figure_ci_high
(the 95% interval's ends, where it has one), a sample a figure, labelled
.BR figure ,
.BR unit ,
.BR contender ,
.B host
(the machine's name, as
.B \-\-machine
gives it) and
.B file
(the file's name: two runs' files in one directory never give the exporter
one label set twice, which it would serve once, saying nothing), and a
matrix's cells
.B from
and
.BR to ;
then
.B pipebench_run_rounds
and
.BR pipebench_run_timestamp_seconds .
The file is replaced whole, as the collector needs; a run interrupted by a
signal leaves it as it was, the last whole run's figures.)", true, true},
};

} // namespace

// The document is built at once, but the chart only when a form calls it. Both the pointers and
// the lambda refer to the caller's record and analysis, so neither may be a temporary that ends
// before rendering.
view_source run_source(const run_record& record, const analysis& a)
{
    // A matrix differs from a plain run in its document, title and chart; the data pointers are
    // the same, so the JSON and OpenMetrics writers receive both kinds alike.
    if (record.kind == record_kind::matrix)
        return {.record = &record, .a = &a, .doc = matrix_document(record, a), .title = "pipebench matrix",
            .chart = [&record, &a] { return matrix_svg(record, a); }};
    return {.record = &record, .a = &a, .doc = run_document(record, a), .title = "pipebench: a run",
        .chart = [&record, &a] { return run_svg(record, a); }};
}

// The document comes ready built and is moved into the source, while the report is only pointed
// at. The layout stays at its default here, as in the other makers.
view_source compare_source(const comparison_report& report, document doc)
{
    return {.comparison = &report, .doc = std::move(doc), .title = "pipebench compare",
        .chart = [&report] { return compare_svg(report); }};
}

view_source history_source(const history_report& report, document doc)
{
    // Designators must follow the order in which view_source declares its members, which is why
    // history comes after chart.
    return {.doc = std::move(doc), .title = "pipebench history", .chart = [&report] { return history_svg(report); },
        .history = &report};
}

std::span<const view_form> view_forms()
{
    // The span views a static array, so it stays valid for the whole run of the program.
    return kForms;
}

const view_form& default_form()
{
    return kForms[0];
}
