#include "views/rows.h"

#include <algorithm>
#include <cctype>
#include <string_view>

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

// A whole decimal number, as the numeric columns hold: -3.5, 1e-3.
bool plain_number(const std::string& text)
{
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    std::size_t digits = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        digits += text[i++] != '.';
    if (digits > 0 && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        i += i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == '+') ? 2u : 1u;
        const std::size_t from = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        if (i == from)
            return false;
    }
    return digits > 0 && i == text.size() && std::count(text.begin(), text.end(), '.') <= 1;
}

// A cell a spreadsheet would take for a formula (=, +, -, @, a tab or a
// carriage return first) is quoted with a leading ', as spreadsheet exports
// do; but for a number in a column of numbers, which stays a number.
std::string not_a_formula(const std::string& text, bool numeric)
{
    if (text.empty() || std::string_view("=+-@\t\r").find(text[0]) == std::string_view::npos)
        return text;
    return numeric && plain_number(text) ? text : "'" + text;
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
            out += markdown_text(b.heading) + "\n\n";
        if (b.what == block::kind::grid) {
            out += markdown_grid(b.grid);
        } else if (b.what == block::kind::list) {
            for (const std::string& line : b.lines)
                out += "- " + markdown_text(line) + "\n";
        } else {
            for (std::size_t i = 0; i < b.lines.size(); ++i)
                out += (i ? "\n" : "") + markdown_text(b.lines[i]) + "\n";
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
            out += (out.empty() ? "" : ",") + csv_field(not_a_formula(name, false));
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
                line += (first ? "" : ",") + csv_field(not_a_formula(field, t.columns[c].right));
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

namespace {

// pipe: a | too, which in a table's row would end the cell.
std::string markdown_inline(const std::string& text, bool pipe)
{
    std::string safe;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<')
            safe += "&lt;";
        else if (c == '&')
            safe += "&amp;";
        else if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            safe += ' '; // a newline would end the line, or the table's row
        else if (std::string_view("\\`*_[]").find(c) != std::string_view::npos || (pipe && c == '|'))
            safe += std::string("\\") + c;
        else
            safe += c;
    }
    return safe;
}

} // namespace

std::string markdown_text(const std::string& text)
{
    std::string safe = markdown_inline(text, false);
    // What would begin a heading, a list, a quote or a rule at a line's start.
    const std::size_t first = safe.find_first_not_of(' ');
    if (first != std::string::npos && std::string_view("#-+=>").find(safe[first]) != std::string_view::npos)
        safe.insert(first, "\\");
    else if (first != std::string::npos && std::isdigit(static_cast<unsigned char>(safe[first]))) {
        const std::size_t after = safe.find_first_not_of("0123456789", first);
        if (after != std::string::npos && (safe[after] == '.' || safe[after] == ')') && (after + 1 == safe.size() || safe[after + 1] == ' '))
            safe.insert(after, "\\");
    }
    return safe;
}

std::string markdown_cell(const std::string& text)
{
    return markdown_inline(text, true);
}
