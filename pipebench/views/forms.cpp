#include "views/forms.h"

#include "views/compare_view.h"
#include "views/html.h"
#include "views/json.h"
#include "views/matrix_view.h"
#include "views/run_view.h"

namespace {

// A run's table opens with its headline: the answer, then the detail.
std::string table_of(const view_source& s)
{
    if (!s.record || !s.a || !s.record->hosts.empty())
        return render_text(s.doc);
    const std::vector<std::string> headline = run_headline(*s.record, *s.a);
    std::string text;
    for (const std::string& line : headline)
        text += line + "\n";
    return text + (text.empty() ? "" : "\n") + render_text(s.doc);
}

std::string markdown_of(const view_source& s)
{
    return render_markdown(s.doc);
}

std::string csv_of(const view_source& s)
{
    return render_csv(s.doc);
}

std::string json_of(const view_source& s)
{
    return s.comparison ? compare_json(*s.comparison) : record_json(*s.record, *s.a);
}

std::string svg_of(const view_source& s)
{
    if (s.comparison)
        return compare_svg(*s.comparison);
    return s.record->hosts.empty() ? run_svg(*s.record, *s.a) : matrix_svg(*s.record, *s.a);
}

std::string html_of(const view_source& s)
{
    const std::string title = s.comparison ? "pipebench compare"
        : s.record->hosts.empty()          ? "pipebench: a run"
                                           : "pipebench matrix";
    return html_page(title, s.doc, svg_of(s));
}

constexpr view_form kForms[] = {
    {"", false, "", table_of},
    {"--csv", false, "print CSV instead of the table", csv_of,
        R"(Print CSV, or Markdown, instead of the table.)"},
    {"--markdown", false, "print Markdown instead of the table", markdown_of,
        R"(Print CSV, or Markdown, instead of the table.)"},
    {"--json", true, "also write it all as JSON (a run: every round)", json_of,
        R"(Also write the whole run, every round's value, as JSON.
.IP
Each file view's
.I FILE
is taken as it stands: a regular file, or a link, is replaced whole (a link is
never followed, whatever it points at); a FIFO is written in place once a
reader comes, within 10 s; a character device in place;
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
A run checks its outputs before its first round.)"},
    {"--svg", true, "also draw the throughputs as an SVG chart", svg_of,
        R"(Also draw the throughputs as an SVG chart (bars at the median, whiskers at the
95% interval, a grey line from min to max), and each sweep as a line chart.)"},
    {"--html", true, "also write one page with the tables and the chart", html_of,
        R"(Also write one HTML page that stands alone: the tables and lists of the
standard output, then the chart of
.B \-\-svg
inline.
It loads no script, font or image from anywhere.)"},
};

} // namespace

view_source run_source(const run_record& record, const analysis& a)
{
    return {&record, &a, nullptr, record.hosts.empty() ? run_document(record, a) : matrix_document(record, a)};
}

view_source compare_source(const comparison_report& report, document doc)
{
    return {nullptr, nullptr, &report, std::move(doc)};
}

std::span<const view_form> view_forms()
{
    return kForms;
}

const view_form& default_form()
{
    return kForms[0];
}
