#include "views/html.h"

#include "views/svg.h"

#include <cstddef>
#include <vector>

namespace {

std::string grid_html(const table& t, bool headers)
{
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
        for (const std::size_t c : shown)
            out += std::string("<td") + align(c) + ">" + (c < row.size() ? xml_escape(row[c].text) : "") + "</td>";
        out += "</tr>\n";
    }
    return out + "</table>\n";
}

// The chart without its XML declaration, which has no place inside a page.
std::string inline_svg(const std::string& svg)
{
    const std::size_t at = svg.find("<svg");
    return at == std::string::npos ? svg : svg.substr(at);
}

} // namespace

std::string html_page(const std::string& title, const document& doc, const std::string& svg)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + xml_escape(title)
        + "</title>\n<style>\n"
          "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
          "table { border-collapse: collapse; margin: 0.5em 0 1em; }\n"
          "th, td { padding: 0.2em 0.7em; border-bottom: 1px solid #ddd; text-align: left; }\n"
          "th.n, td.n { text-align: right; font-variant-numeric: tabular-nums; }\n"
          "h2 { font-size: 1em; margin: 1.2em 0 0.3em; }\n"
          "figure { margin: 1em 0; }\n"
          "</style>\n</head>\n<body>\n<h1>"
        + xml_escape(title) + "</h1>\n";
    for (const block& b : doc.blocks) {
        if (!b.heading.empty())
            out += "<h2>" + xml_escape(b.heading) + "</h2>\n";
        if (b.what == block::kind::grid) {
            out += grid_html(b.grid, b.text_headers);
        } else if (b.what == block::kind::list) {
            out += "<ul>\n";
            for (const std::string& line : b.lines)
                out += "<li>" + xml_escape(line) + "</li>\n";
            out += "</ul>\n";
        } else {
            for (const std::string& line : b.lines)
                out += "<p>" + xml_escape(line) + "</p>\n";
        }
    }
    out += "<figure>\n" + inline_svg(svg) + "</figure>\n</body>\n</html>\n";
    return out;
}
