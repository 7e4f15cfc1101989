/*
 * Builds one HTML page as a single string: the style sheet, the title, the answer blocks, the
 * chart as inline SVG, then the remaining blocks. html_page walks the document's blocks twice,
 * first for those marked as the answer and then for the rest. A grid block goes to grid_html and
 * the others become paragraphs or a list. Document text passes through xml_escape on its way in,
 * while the chart goes in as the markup it already is.
 */
#include "views/html.h"

#include "views/svg.h"

#include <cstddef>
#include <vector>

namespace {

std::string grid_html(const table& t, bool headers)
{
    // Header and body both follow this one list of column indices, so leaving a column out cannot
    // shift the cells against their headings.
    const std::vector<std::size_t> shown = shown_columns(t);
    const auto align = [&](std::size_t c) { return t.columns[c].right ? " class=\"n\"" : ""; };
    std::string out = "<table>\n";
    if (headers) {
        out += "<tr>";
        for (const std::size_t c : shown)
            out += std::string("<th") + align(c) + ">" + xml_escape(t.columns[c].header) + "</th>";
        out += "</tr>\n";
    }
    for (const auto& row : t.rows) {
        out += "<tr>";
        // The indices are those of t.columns, and a row may hold fewer cells than that; a missing
        // one becomes an empty td, which keeps the later columns in place.
        for (const std::size_t c : shown)
            out += std::string("<td") + align(c) + ">" + (c < row.size() ? xml_escape(row[c].text) : "") + "</td>";
        out += "</tr>\n";
    }
    return out + "</table>\n";
}

// The chart without its XML declaration, which has no place inside a page.
std::string inline_svg(const std::string& svg)
{
    // Text with no "<svg" in it is passed through whole, as substr would throw on npos.
    const std::size_t at = svg.find("<svg");
    return at == std::string::npos ? svg : svg.substr(at);
}

} // namespace

std::string html_page(const std::string& title, const document& doc, const std::string& svg, bool verbose)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + xml_escape(title)
        + "</title>\n<style>\n"
          "body { font-family: sans-serif; margin: 1em 2em; color: #222; }\n"
          "h1 { font-size: 1.4em; margin: 0.3em 0; }\n"
          "p.answer { font-size: 1.1em; margin: 0.2em 0; }\n"
          "table { border-collapse: collapse; margin: 0.5em 0 1em; }\n"
          "th, td { padding: 0.2em 0.7em; border-bottom: 1px solid #ddd; text-align: left; }\n"
          "th.n, td.n { text-align: right; font-variant-numeric: tabular-nums; }\n"
          "h2 { font-size: 1em; margin: 1.2em 0 0.3em; }\n"
          "figure { margin: 0.6em 0 1em; }\n"
          "</style>\n</head>\n<body>\n<h1>"
        + xml_escape(title) + "</h1>\n";
    const auto lines_html = [](const block& b, const std::vector<std::string>& lines) {
        std::string html;
        if (b.what == block::kind::list) {
            html += "<ul>\n";
            for (const std::string& line : lines)
                html += "<li>" + xml_escape(line) + "</li>\n";
            html += "</ul>\n";
        } else {
            for (const std::string& line : lines)
                html += std::string(b.answer ? "<p class=\"answer\">" : "<p>") + xml_escape(line) + "</p>\n";
        }
        return html;
    };
    const auto block_html = [&](const block& b) {
        std::string html;
        if (!b.heading.empty())
            html += "<h2>" + xml_escape(b.heading) + "</h2>\n";
        if (b.what == block::kind::grid)
            return html + grid_html(b.grid, b.text_headers);
        // With no brief there is nothing to fold under, so the lines are shown in full, as verbose
        // asks for every block.
        if (b.brief.empty() || verbose)
            return html + lines_html(b, b.lines);
        return html + lines_html(b, b.brief) + "<details>\n<summary>each of them</summary>\n" + lines_html(b, b.lines)
            + "</details>\n";
    };
    // The answer, then the chart, then the detail; what the chart's caption
    // says once, there.
    for (const block& b : doc.blocks)
        if (b.answer)
            out += block_html(b);
    // The chart is not escaped, since its tags have to reach the browser as tags.
    out += "<figure>\n" + inline_svg(svg) + "</figure>\n";
    for (const block& b : doc.blocks)
        if (!b.answer && !b.told_by_chart)
            out += block_html(b);
    out += "</body>\n</html>\n";
    return out;
}
