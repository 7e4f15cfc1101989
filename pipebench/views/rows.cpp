/*
 * Renders a document as terminal text, as Markdown or as CSV. The first two walk its blocks in
 * order with a blank line between them, while CSV ignores the blocks and reads the document's data
 * table alone. In text, a grid is measured, narrowed towards the layout's width and then wrapped
 * cell by cell, with widths counted in characters so that wrapping and padding agree. Escaping
 * depends on the output format and is applied as each piece is appended, so the document is left
 * unchanged.
 */
#include "views/rows.h"

#include "model/units.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

// A row may hold fewer cells than the table has columns; those it lacks read as blank.
const std::string& text_of(const std::vector<cell>& row, std::size_t c)
{
    // Static because a reference to it is returned and must outlive the call.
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
    // UTF-8 continuation bytes have 10 as their top two bits, so counting the other bytes counts
    // characters: é is two bytes but one column. Double-width and combining characters count as
    // one too.
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Gives the narrowest width at which the text wraps without cutting a word, 0 for empty text.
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
    // Text that fits keeps its runs of spaces, which wrap_words would collapse.
    if (columns_of(text) <= width)
        return {text};
    std::vector<std::string> lines;
    for (std::string line : wrap_words(text, width, "", "")) {
        // A word wider than its column, broken where the column ends.
        while (columns_of(line) > width) {
            // cut is a byte position and n the characters before it: n rises only where the next
            // byte starts a character, so none is split. With width 4, abcdef is cut at 4 into
            // abcd and ef. The width must be at least 1 here, or cut would stay 0 and the loop
            // would not end.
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
    // Two spaces separate neighbouring columns, so three shown columns add 4 to the indent and the
    // widths.
    std::size_t total = indent.size() + (shown.empty() ? 0 : 2 * (shown.size() - 1));
    for (const std::size_t c : shown)
        total += width[c];
    // The first column names the row: it narrows last.
    if (!shown.empty())
        least[shown.front()] = std::max(least[shown.front()], std::min(width[shown.front()], limit / 4));
    // The first pass narrows columns no further than their floors in least. The second runs only
    // if that was not enough, with floors of 8 characters, or a quarter of the limit for the first
    // column if that is more. A table still too wide after both overruns the limit.
    for (int pass = 0; pass < 2 && total > limit; ++pass) {
    if (pass == 1) // words too long for any fit: broken within a column
        for (const std::size_t c : shown)
            least[c] = std::min(width[c], std::max<std::size_t>(8, c == shown.front() ? limit / 4 : 0));
    // Takes width from the widest columns first, so they level out. Widths 40 and 30 with a gap of
    // 2 make 72; for a limit of 60 the first drops to 30, then each loses one, ending at 29 and
    // 29, if their floors allow it.
    while (total > limit) {
        // The widest column that can narrow, down to the next widest at most.
        std::size_t widest = t.columns.size();
        for (const std::size_t c : shown)
            if (width[c] > least[c] && (widest == t.columns.size() || width[c] > width[widest]))
                widest = c;
        if (widest == t.columns.size())
            break;
        // Columns already at their floor are left out, as they cannot share in the narrowing.
        std::size_t next = 0;
        for (const std::size_t c : shown)
            if (c != widest && width[c] > least[c])
                next = std::max(next, width[c]);
        const std::size_t over = total - limit;
        // Stops at the highest of three widths: the column's floor, the next widest column, and
        // the width that removes the whole excess. The sizes are unsigned, so the subtraction is
        // made only where it cannot wrap round.
        std::size_t to = std::max({least[widest], next, width[widest] > over ? width[widest] - over : 0});
        // On a tie, next equals this width and nothing would be removed, so one character is taken
        // to keep the loop moving. The floor still holds, because the chosen column was wider than
        // it.
        if (to >= width[widest])
            to = width[widest] - 1;
        total -= width[widest] - to;
        width[widest] = to;
    }
    }
    // Lays out one row, header or data, given a function from column to text. All cells are
    // wrapped before any is printed, because the tallest decides how many lines the row takes.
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
            // A cell with no text left on this line is padded with blanks, which keeps the columns
            // to its right aligned.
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

// Long cells are not wrapped, since a row must stay on one line. The header and rule rows are
// written whatever the block's text_headers says, because a Markdown table needs them.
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
    // Dots are passed over without counting as digits, so a lone dot is refused while .5 and 5.
    // pass; the final count refuses a second dot.
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        digits += text[i++] != '.';
    if (digits > 0 && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // Steps over the e and its sign, if any: in 1e-3, i goes from 1 to 3.
        i += i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == '+') ? 2u : 1u;
        const std::size_t from = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        // An exponent needs a digit, so 1e and 1e- are not numbers.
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
    // In a right-aligned column -3.5 stays as it is and -n/a becomes '-n/a; in other columns both
    // get the quote.
    return numeric && plain_number(text) ? text : "'" + text;
}

// Quotes a field that holds a comma, a double quote, a line break or a space, and doubles the
// quotes inside it: a "b" becomes "a ""b""". An empty field stays empty.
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
        // An empty heading still wraps to one empty line, which the test inside keeps from being
        // printed.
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
        // The blank line ends the heading's paragraph, so that the text below is not joined to it.
        if (!b.heading.empty())
            out += markdown_text(b.heading) + "\n\n";
        const std::vector<std::string>& lines = shown_lines(b, verbose);
        if (b.what == block::kind::grid) {
            out += markdown_grid(b.grid);
        } else if (b.what == block::kind::list) {
            for (const std::string& line : lines)
                out += "- " + markdown_text(line) + "\n";
        } else {
            // Blank lines keep these as separate paragraphs; Markdown would run adjacent lines
            // together.
            for (std::size_t i = 0; i < lines.size(); ++i)
                out += (i ? "\n" : "") + markdown_text(lines[i]) + "\n";
        }
    }
    return out;
}

// Returns a reference into the block, which must outlive its use. A block without a brief form
// shows its full lines even when not verbose.
const std::vector<std::string>& shown_lines(const block& b, bool verbose)
{
    return b.brief.empty() || verbose ? b.lines : b.brief;
}

// Splits at every single space, so a run of spaces yields empty words, which wrap_words relies on
// to see a leading space. One trailing space yields nothing.
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t space = text.find(' ', from);
        if (space == std::string::npos)
            space = text.size();
        words.push_back(text.substr(from, space - from));
        from = space + 1;
    }
    return words;
}

// Fills lines greedily, counting the indent in the width. At width 10 without indents, "alpha beta
// gamma" gives "alpha beta" (5 + 1 + 4 = 10) and "gamma". A word wider than the line is not cut
// here but overruns it.
std::vector<std::string> wrap_words(
    const std::string& text, std::size_t width, const std::string& first_indent, const std::string& next_indent)
{
    std::vector<std::string> lines;
    std::string line = first_indent;
    std::size_t used = columns_of(first_indent);
    bool empty = true; // no word on the line yet
    for (const std::string& word : words_of(text)) {
        // Runs of spaces within the text collapse to one; a leading run also leaves one space,
        // because its first empty word is let through.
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
    // Empty text still gives one line, holding just the first indent, so callers get at least one.
    if (!empty || lines.empty())
        lines.push_back(line);
    return lines;
}

// A table column may stand for several CSV fields, one for each name in its csv list, or for none
// if the list is empty. The column's shown flag has no effect here.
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
        // A flag rather than a test for an empty line, because a blank first field leaves the line
        // empty and the next comma would be lost.
        bool first = true;
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            const std::size_t names = t.columns[c].csv.size();
            for (std::size_t k = 0; k < names; ++k) {
                // Without parts, the cell's text goes under the first name and the others stay
                // blank. Missing cells and parts give blank fields, so each row has the same
                // number of fields.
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

// Picks the columns for both grids: one marked as not shown is dropped, and so is one with neither
// a header nor any text. A column with a header stays even if its cells are all blank.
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
    // Text too wide is returned whole, not cut; the return also keeps width - n from wrapping
    // round below zero.
    if (n >= width)
        return text;
    const std::string fill(width - n, ' ');
    return right ? fill + text : text + fill;
}

namespace {

// pipe: a | too, which in a table's row would end the cell.
std::string markdown_inline(const std::string& text, bool pipe)
{
    std::string safe;
    // A single pass, so that the backslashes and entities it adds are not escaped again.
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
    // Inline escaping comes first, as it would double the backslashes inserted below. It already
    // covers * and _, which can also begin a list or a rule.
    std::string safe = markdown_inline(text, false);
    // What would begin a heading, a list, a quote or a rule at a line's start.
    const std::size_t first = safe.find_first_not_of(' ');
    if (first != std::string::npos && std::string_view("#-+=>").find(safe[first]) != std::string_view::npos)
        safe.insert(first, "\\");
    else if (first != std::string::npos && std::isdigit(static_cast<unsigned char>(safe[first]))) {
        // Digits make a list item only when . or ) and then a space or the end follow: "1. x"
        // becomes "1\. x", while "1.5 s" is left alone.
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

// Empty only and against are left out of the parentheses along with their commas.
std::string gate_heading(double percent, const std::string& only, const std::string& against)
{
    return "gate (--fail-if-slower " + plain_number(percent) + "%" + (only.empty() ? "" : ", --only " + only)
        + (against.empty() ? "" : ", against " + against) + "):";
}

std::string gate_worth(const std::string& judged, std::size_t unjudged, std::optional<double> catches_percent)
{
    // Any unjudged count replaces the judged wording altogether, so a partial verdict does not
    // read as a full one.
    std::string worth = unjudged == 0 ? judged : "could not judge " + std::to_string(unjudged);
    if (catches_percent)
        worth += "; these intervals catch a slowdown of " + fixed(*catches_percent, 0) + "% or more";
    return worth;
}
