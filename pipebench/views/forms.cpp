#include "views/forms.h"

#include "views/compare_view.h"
#include "views/html.h"
#include "views/json.h"
#include "views/matrix_view.h"
#include "views/run_view.h"

namespace {

// The answer opens every human form: the document holds it first.
std::string table_of(const view_source& s)
{
    return render_text(s.doc, s.layout);
}

std::string markdown_of(const view_source& s)
{
    return render_markdown(s.doc, s.layout.verbose);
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
    return html_page(title, s.doc, svg_of(s), s.layout.verbose);
}

constexpr view_form kForms[] = {
    {"", false, "", table_of},
    {"--csv", false, "print CSV instead of the table", csv_of},
    {"--markdown", false, "print Markdown instead of the table", markdown_of},
    {"--json", true, "also write it all as JSON (a run: every round)", json_of},
    {"--svg", true, "also draw the throughputs as an SVG chart", svg_of},
    {"--html", true, "also write one page with the tables and the chart", html_of},
};

} // namespace

view_source run_source(const run_record& record, const analysis& a)
{
    return {&record, &a, nullptr, record.hosts.empty() ? run_document(record, a) : matrix_document(record, a), {}};
}

view_source compare_source(const comparison_report& report, document doc)
{
    return {nullptr, nullptr, &report, std::move(doc), {}};
}

std::span<const view_form> view_forms()
{
    return kForms;
}

const view_form& default_form()
{
    return kForms[0];
}
