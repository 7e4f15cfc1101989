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

// The columns text takes on a terminal: a character each, not a byte.
std::size_t columns_of(const std::string& text)
{
    std::size_t n = 0;
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::size_t longest_word(const std::string& text)
{
    std::size_t longest = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t space = text.find(' ', from);
        if (space == std::string::npos)
            space = text.size();
        longest = std::max(longest, columns_of(text.substr(from, space - from)));
        from = space + 1;
    }
    return longest;
}

// A cell's lines within its column's width.
std::vector<std::string> cell_lines(const std::string& text, std::size_t width)
{
    if (columns_of(text) <= width)
        return {text};
    std::vector<std::string> lines;
    for (std::string line : wrap_words(text, width, "", "")) {
        // A word wider than its column, broken where the column ends.
        while (columns_of(line) > width) {
            std::size_t cut = 0;
            for (std::size_t n = 0; cut < line.size() && n < width; ++cut)
                n += (static_cast<unsigned char>(line[cut + 1]) & 0xC0) != 0x80 || cut + 1 == line.size();
            lines.push_back(line.substr(0, cut));
            line.erase(0, cut);
        }
        lines.push_back(line);
    }
    return lines;
}

// The table with its columns kept: where it is wider than the layout, the
// widest columns wrap their cells at spaces onto lines of their own, never
// narrower than their longest word.
std::string text_grid(const table& t, bool headers, const std::string& indent, std::size_t limit)
{
    const std::vector<std::size_t> shown = shown_columns(t);
    std::vector<std::size_t> width(t.columns.size(), 0);
    std::vector<std::size_t> least(t.columns.size(), 0);
    for (const std::size_t c : shown) {
        width[c] = headers ? columns_of(t.columns[c].header) : 0;
        least[c] = headers ? longest_word(t.columns[c].header) : 0;
        for (const auto& row : t.rows) {
            width[c] = std::max(width[c], columns_of(text_of(row, c)));
            least[c] = std::max(least[c], longest_word(text_of(row, c)));
        }
    }
    std::size_t total = indent.size() + (shown.empty() ? 0 : 2 * (shown.size() - 1));
    for (const std::size_t c : shown)
        total += width[c];
    // The first column names the row: it narrows last.
    if (!shown.empty())
        least[shown.front()] = std::max(least[shown.front()], std::min(width[shown.front()], limit / 4));
    for (int pass = 0; pass < 2 && total > limit; ++pass) {
    if (pass == 1) // words too long for any fit: broken within a column
        for (const std::size_t c : shown)
            least[c] = std::min(width[c], std::max<std::size_t>(8, c == shown.front() ? limit / 4 : 0));
    while (total > limit) {
        // The widest column that can narrow, down to the next widest at most.
        std::size_t widest = t.columns.size();
        for (const std::size_t c : shown)
            if (width[c] > least[c] && (widest == t.columns.size() || width[c] > width[widest]))
                widest = c;
        if (widest == t.columns.size())
            break;
        std::size_t next = 0;
        for (const std::size_t c : shown)
            if (c != widest && width[c] > least[c])
                next = std::max(next, width[c]);
        const std::size_t over = total - limit;
        std::size_t to = std::max({least[widest], next, width[widest] > over ? width[widest] - over : 0});
        if (to >= width[widest])
            to = width[widest] - 1;
        total -= width[widest] - to;
        width[widest] = to;
    }
    }
    const auto lines = [&](auto text_at) {
        std::vector<std::vector<std::string>> parts;
        std::size_t height = 1;
        for (const std::size_t c : shown) {
            parts.push_back(cell_lines(text_at(c), width[c]));
            height = std::max(height, parts.back().size());
        }
        std::string out;
        for (std::size_t k = 0; k < height; ++k) {
            std::string line = indent;
            for (std::size_t i = 0; i < shown.size(); ++i)
                line += (i ? "  " : "")
                    + pad(k < parts[i].size() ? parts[i][k] : "", width[shown[i]], t.columns[shown[i]].right);
            out += trimmed(line) + "\n";
        }
        return out;
    };
    std::string out;
    if (headers)
        out += lines([&](std::size_t c) { return t.columns[c].header; });
    for (const auto& row : t.rows)
        out += lines([&](std::size_t c) { return text_of(row, c); });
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

std::string render_text(const document& doc, const text_layout& layout)
{
    std::string out;
    for (const block& b : doc.blocks) {
        if (!out.empty())
            out += "\n";
        for (const std::string& line : wrap_words(b.heading, layout.width, "", "  "))
            if (!b.heading.empty())
                out += line + "\n";
        const std::string indent = b.heading.empty() ? "" : "  ";
        if (b.what == block::kind::grid)
            out += text_grid(b.grid, b.text_headers, indent, layout.width);
        else
            for (const std::string& line : shown_lines(b, layout.verbose))
                for (const std::string& part : wrap_words(line, layout.width, indent, indent + "  "))
                    out += part + "\n";
    }
    return out;
}

std::string render_markdown(const document& doc, bool verbose)
{
    std::string out;
    for (const block& b : doc.blocks) {
        if (!out.empty())
            out += "\n";
        if (!b.heading.empty())
            out += b.heading + "\n\n";
        const std::vector<std::string>& lines = shown_lines(b, verbose);
        if (b.what == block::kind::grid) {
            out += markdown_grid(b.grid);
        } else if (b.what == block::kind::list) {
            for (const std::string& line : lines)
                out += "- " + line + "\n";
        } else {
            for (std::size_t i = 0; i < lines.size(); ++i)
                out += (i ? "\n" : "") + lines[i] + "\n";
        }
    }
    return out;
}

const std::vector<std::string>& shown_lines(const block& b, bool verbose)
{
    return b.brief.empty() || verbose ? b.lines : b.brief;
}

std::vector<std::string> wrap_words(
    const std::string& text, std::size_t width, const std::string& first_indent, const std::string& next_indent)
{
    std::vector<std::string> lines;
    std::string line = first_indent;
    std::size_t used = columns_of(first_indent);
    bool empty = true; // no word on the line yet
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t space = text.find(' ', from);
        if (space == std::string::npos)
            space = text.size();
        const std::string word = text.substr(from, space - from);
        from = space + 1;
        if (word.empty() && !empty)
            continue;
        const std::size_t w = columns_of(word);
        if (!empty && used + 1 + w > width) {
            lines.push_back(line);
            line = next_indent;
            used = columns_of(next_indent);
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        used += (empty ? 0 : 1) + w;
        empty = false;
    }
    if (!empty || lines.empty())
        lines.push_back(line);
    return lines;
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
    const std::size_t n = columns_of(text);
    if (n >= width)
        return text;
    const std::string fill(width - n, ' ');
    return right ? fill + text : text + fill;
}

std::string markdown_cell(const std::string& text)
{
    std::string safe;
    for (const char c : text)
        safe += c == '|' ? std::string("\\|") : std::string(1, c);
    return safe;
}
