#pragma once

#include <optional>
#include <string>
#include <vector>

// What a view says, as rows and columns: a run and compare build a document,
// and each plain output form renders it, knowing nothing of runs.

struct column {
    column(std::string h, bool r = false, std::vector<std::string> c = {}, bool s = true)
        : header(std::move(h)), right(r), csv(std::move(c)), shown(s)
    {
    }
    std::string header;
    bool right;                   // numbers: aligned on the right
    std::vector<std::string> csv; // its names in CSV (an interval: low and high); none: not in CSV
    bool shown;                   // in the table and Markdown; else only in CSV
};

struct cell {
    cell(std::string t = "", std::vector<std::string> p = {}) : text(std::move(t)), parts(std::move(p)) {}
    std::string text;
    std::vector<std::string> parts; // in CSV, one per name of its column; none: text
};

struct table {
    std::vector<column> columns;
    std::vector<std::vector<cell>> rows;
};

// A document is blocks in order: lines of text, a list, or a table. A heading
// stands over a list or a table, which the plain table then indents.
struct block {
    enum class kind { lines, list, grid };
    block(kind w = kind::lines, std::string h = "", std::vector<std::string> l = {}, table g = {}, bool headers = true)
        : what(w), heading(std::move(h)), lines(std::move(l)), grid(std::move(g)), text_headers(headers)
    {
    }
    kind what;
    std::string heading;
    std::vector<std::string> lines;
    table grid;
    bool text_headers; // the plain table shows the column headers
    bool answer = false;        // the answer, which every form shows first
    bool told_by_chart = false; // the chart's caption says it too: a page beside the chart leaves it out
    std::vector<std::string> brief; // lines in a few: shown instead of lines unless asked for the detail
};

struct document {
    std::vector<block> blocks;
    table data; // what CSV carries: one row per value a program may read
};

// How the table on standard output is laid out: the columns it may fill, and
// whether a block's detail stands in for its brief.
struct text_layout {
    std::size_t width = 100;
    bool verbose = false;
};

std::string render_text(const document& doc, const text_layout& layout = {});
std::string render_markdown(const document& doc, bool verbose = false);

// The lines a block shows: its brief, unless there is none or verbose.
const std::vector<std::string>& shown_lines(const block& b, bool verbose);

// text's words, split at each space (two spaces give an empty word between).
std::vector<std::string> words_of(const std::string& text);

// text broken at spaces into lines of at most width columns, the first
// after first_indent and the rest after next_indent (a word longer than a line
// stands alone).
std::vector<std::string> wrap_words(
    const std::string& text, std::size_t width, const std::string& first_indent, const std::string& next_indent);
std::string render_csv(const document& doc);

// The columns a table shows: those marked shown that hold something or have a header.
std::vector<std::size_t> shown_columns(const table& t);

// text widened with spaces to width, on the left when right-aligned.
std::string pad(const std::string& text, std::size_t width, bool right = false);

// Text shown as it is in Markdown: no tag, link, emphasis, or line break
// (a newline is a space), and nothing that would start a block.
std::string markdown_text(const std::string& text);

// Text made safe inside a Markdown table cell: a | is not a column's end.
std::string markdown_cell(const std::string& text);

// The gate's list of a run or of compare: its heading, "gate (--fail-if-slower
// 5%, --only NAME, against BASE):", and its last line, what a pass is worth:
// what it judged, or how many it could not, and the least slowdown its
// intervals catch.
std::string gate_heading(double percent, const std::string& only, const std::string& against = "");
std::string gate_worth(const std::string& judged, std::size_t unjudged, std::optional<double> catches_percent);
