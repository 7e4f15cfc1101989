#include "views/rows.h"

#include <algorithm>

namespace {

const std::string& text_of(const std::vector<cell>& row, std::size_t c)
{
    static const std::string none;
    return c < row.size() ? row[c].text : none;
}

std::string trimmed(std::string line)
{
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

std::string text_grid(const table& t, bool headers, const std::string& indent)
{
    const std::vector<std::size_t> shown = shown_columns(t);
    std::vector<std::size_t> width(t.columns.size(), 0);
    for (const std::size_t c : shown) {
        width[c] = headers ? t.columns[c].header.size() : 0;
        for (const auto& row : t.rows)
            width[c] = std::max(width[c], text_of(row, c).size());
    }
    const auto line = [&](auto text_at) {
        std::string out = indent;
        for (std::size_t i = 0; i < shown.size(); ++i)
            out += (i ? "  " : "") + pad(text_at(shown[i]), width[shown[i]], t.columns[shown[i]].right);
        return trimmed(out) + "\n";
    };
    std::string out;
    if (headers)
        out += line([&](std::size_t c) { return t.columns[c].header; });
    for (const auto& row : t.rows)
        out += line([&](std::size_t c) { return text_of(row, c); });
    return out;
}

std::string markdown_grid(const table& t)
{
    const std::vector<std::size_t> shown = shown_columns(t);
    std::string out = "|";
    for (const std::size_t c : shown)
        out += " " + markdown_cell(t.columns[c].header) + " |";
    out += "\n|";
    for (const std::size_t c : shown)
        out += t.columns[c].right ? "---:|" : "---|";
    out += "\n";
    for (const auto& row : t.rows) {
        out += "|";
        for (const std::size_t c : shown)
            out += " " + markdown_cell(text_of(row, c)) + " |";
        out += "\n";
    }
    return out;
}

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\n\r") == std::string::npos && text.find(' ') == std::string::npos)
        return text;
    std::string q = "\"";
    for (const char c : text)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

} // namespace

std::string render_text(const document& doc)
{
    std::string out;
    for (const block& b : doc.blocks) {
        if (!out.empty())
            out += "\n";
        if (!b.heading.empty())
            out += b.heading + "\n";
        const std::string indent = b.heading.empty() ? "" : "  ";
        if (b.what == block::kind::grid)
            out += text_grid(b.grid, b.text_headers, indent);
        else
            for (const std::string& line : b.lines)
                out += indent + line + "\n";
    }
    return out;
}

std::string render_markdown(const document& doc)
{
    std::string out;
    for (const block& b : doc.blocks) {
        if (!out.empty())
            out += "\n";
        if (!b.heading.empty())
            out += b.heading + "\n\n";
        if (b.what == block::kind::grid) {
            out += markdown_grid(b.grid);
        } else if (b.what == block::kind::list) {
            for (const std::string& line : b.lines)
                out += "- " + line + "\n";
        } else {
            for (std::size_t i = 0; i < b.lines.size(); ++i)
                out += (i ? "\n" : "") + b.lines[i] + "\n";
        }
    }
    return out;
}

std::string render_csv(const document& doc)
{
    const table& t = doc.data;
    std::string out;
    for (const column& c : t.columns)
        for (const std::string& name : c.csv)
            out += (out.empty() ? "" : ",") + csv_field(name);
    out += "\n";
    for (const auto& row : t.rows) {
        std::string line;
        bool first = true;
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            const std::size_t names = t.columns[c].csv.size();
            for (std::size_t k = 0; k < names; ++k) {
                std::string field;
                if (c < row.size())
                    field = row[c].parts.empty() ? (k == 0 ? row[c].text : "")
                                                 : (k < row[c].parts.size() ? row[c].parts[k] : "");
                line += (first ? "" : ",") + csv_field(field);
                first = false;
            }
        }
        out += line + "\n";
    }
    return out;
}

std::vector<std::size_t> shown_columns(const table& t)
{
    std::vector<std::size_t> shown;
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        if (!t.columns[c].shown)
            continue;
        const bool filled = std::any_of(t.rows.begin(), t.rows.end(),
            [c](const std::vector<cell>& row) { return c < row.size() && !row[c].text.empty(); });
        if (filled || !t.columns[c].header.empty())
            shown.push_back(c);
    }
    return shown;
}


std::string pad(const std::string& text, std::size_t width, bool right)
{
    if (text.size() >= width)
        return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

std::string markdown_cell(const std::string& text)
{
    std::string safe;
    for (const char c : text)
        safe += c == '|' ? std::string("\\|") : std::string(1, c);
    return safe;
}
