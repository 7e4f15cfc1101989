#include "cli/manual.h"

#include "model/quantities.h"

#include <cctype>
#include <vector>

unsigned options_bit(const command_row& row)
{
    return bit_of(row);
}

std::string usage_roff(std::string_view text)
{
    std::string out;
    int depth = 0; // of brackets
    const auto at = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        const bool word_starts = i == 0 || std::string_view(" [|").find(text[i - 1]) != std::string_view::npos;
        if (text[i] == '-' && word_starts && (at(i + 1) == '-' || std::islower(at(i + 1)))) {
            while (j < text.size() && (at(j) == '-' || std::islower(at(j)) || std::isdigit(at(j))))
                ++j;
            out += "\\fB" + roff_text(text.substr(i, j - i)) + "\\fR";
        } else if (std::isupper(at(i))) {
            while (j < text.size() && (std::isupper(at(j)) || std::isdigit(at(j)) || at(j) == '_'))
                ++j;
            // BASELINE.json: the file's ending is the placeholder's.
            if (at(j) == '.' && std::islower(at(j + 1)))
                for (++j; std::islower(at(j));)
                    ++j;
            out += "\\fI" + std::string(text.substr(i, j - i)) + "\\fR";
        } else if (std::islower(at(i))) {
            while (j < text.size() && std::islower(at(j)))
                ++j;
            out += "\\fB" + std::string(text.substr(i, j - i)) + "\\fR";
        } else {
            depth += text[i] == '[' ? 1 : text[i] == ']' ? -1 : 0;
            // "[--accept-timeout S]" is not broken across lines.
            const char c = text[i];
            out += c == ' ' && depth > 0 ? std::string("\\ ")
                : c == '.' || c == '\''  ? (out.empty() ? "\\&" : "") + std::string(1, c)
                                          : roff_text(text.substr(i, 1));
            j = i + 1;
        }
        i = j;
    }
    return out;
}

std::string manual_synopsis(std::span<const command_row> commands)
{
    std::string out;
    for (const command_row& row : commands) {
        std::string_view lines = row.usage;
        while (!lines.empty()) {
            const std::size_t nl = lines.find('\n');
            std::string_view line = lines.substr(0, nl);
            lines = nl == std::string_view::npos ? "" : lines.substr(nl + 1);
            // "pipebench completion > FILE   (bash: source FILE)": the remark is the help's.
            line = line.substr(0, line.find("   "));
            out += (out.empty() ? "" : ".br\n") + usage_roff(line) + "\n";
        }
    }
    // Lines ragged and no word hyphenated: an option broken at its own
    // hyphen reads as two.
    return ".ad l\n.nh\n" + out + ".hy \\n[HY]\n.ad b\n";
}

namespace {

// The commands a manual names: those picked by a word, that take options.
std::vector<const command_row*> named_commands(std::span<const command_row> commands)
{
    std::vector<const command_row*> named;
    for (const command_row& row : commands)
        if (row.word && *row.word && options_bit(row) != 0)
            named.push_back(&row);
    return named;
}

// "\fBmatrix\fR and \fBcompare\fR"
std::string command_words(const std::vector<const command_row*>& rows)
{
    std::string words;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            words += i + 1 == rows.size() ? " and " : ", ";
        words += "\\fB" + roff_text(rows[i]->word) + "\\fR";
    }
    return words;
}

// "--rounds N|auto" as roff: the name bold, a placeholder (capitals) italic,
// a word to type as it stands bold, the signs between them plain.
std::string heading_of(const option_spec& s)
{
    return usage_roff(s.name) + (s.value.empty() ? "" : " " + usage_roff(s.value));
}

// The help as a sentence: its lines joined, begun with a capital, ended with a stop.
std::string help_sentence(const std::string& help, bool capital)
{
    std::string text = help;
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    if (capital && !text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.empty() && text.back() != '.')
        text += '.';
    return roff_text(text);
}

// One text of an option and the commands whose rows give it.
struct option_text {
    std::string roff; // as the row gives it; "" for one made of the help
    std::string help;
    unsigned commands;
    bool operator==(const option_text&) const = default;
};

struct option_entry {
    std::vector<const option_spec*> rows; // the first of each name
    std::vector<option_text> texts;
};

bool shown(const option_spec& s)
{
    return (s.manual && *s.manual) || !s.help.empty();
}

// The text of one entry, said for the commands whose it is: a run's text
// as it stands, also for the others that take it; another's after "For".
std::string entry_body(const option_text& t, unsigned run, const std::vector<const command_row*>& named)
{
    std::vector<const command_row*> others;
    for (const command_row* row : named)
        if (t.commands & options_bit(*row))
            others.push_back(row);
    const bool runs = (t.commands & run) != 0;
    const std::string text = t.roff.empty() ? help_sentence(t.help, runs) : t.roff;
    if (others.empty() || (runs && others.size() == named.size()))
        return text + "\n";
    if (runs)
        return text + "\nAlso for " + command_words(others) + ".\n";
    return "For " + command_words(others) + ":\n" + text + "\n";
}

} // namespace

std::string roff_text(std::string_view text)
{
    std::string out;
    bool line_start = true;
    for (const char c : text) {
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

std::string manual_options(std::span<const option_spec> specs, std::span<const command_row> commands)
{
    const std::vector<const command_row*> named = named_commands(commands);
    unsigned run = 0; // the command without a word
    for (const command_row& row : commands)
        if (row.word && !*row.word)
            run |= options_bit(row);
    // Rows of one name make one entry, where the first of them stands.
    std::vector<option_entry> entries;
    for (const option_spec& s : specs) {
        if (!shown(s))
            continue;
        option_entry* entry = nullptr;
        for (option_entry& e : entries)
            if (e.rows.front()->name == s.name)
                entry = &e;
        if (!entry) {
            entries.push_back({{&s}, {}});
            entry = &entries.back();
        }
        const option_text text{s.manual ? s.manual : "", s.manual ? "" : s.help, s.commands};
        bool merged = false;
        for (option_text& t : entry->texts) {
            if (t.roff == text.roff && t.help == text.help) {
                t.commands |= text.commands;
                merged = true;
            }
        }
        if (!merged)
            entry->texts.push_back(text);
    }
    // Options side by side that say one thing: one entry, headed by each.
    std::vector<option_entry> joined;
    for (option_entry& e : entries) {
        if (!joined.empty() && joined.back().texts == e.texts)
            joined.back().rows.push_back(e.rows.front());
        else
            joined.push_back(e);
    }

    std::string out;
    for (const option_entry& e : joined) {
        out += ".TP\n";
        for (std::size_t i = 0; i < e.rows.size(); ++i)
            out += (i ? ", " : "") + heading_of(*e.rows[i]);
        out += "\n";
        for (std::size_t i = 0; i < e.texts.size(); ++i)
            out += (i ? ".IP\n" : "") + entry_body(e.texts[i], run, named);
    }
    return out;
}

std::string manual_carriers(std::span<const carrier_kind> kinds)
{
    std::string out;
    for (const carrier_kind& k : kinds)
        out += ".TP\n.B " + roff_text(k.name) + "\n" + roff_text(k.help) + "\n";
    return out;
}

std::string manual_sweeps(std::span<const sweep_parameter_info> parameters)
{
    std::string out;
    for (const sweep_parameter_info& p : parameters) {
        std::string heading = p.axis.heading;
        if (!heading.empty())
            heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
        out += ".TP\n.B " + roff_text(p.axis.name) + "\n" + roff_text(heading) + "; values from "
            + std::to_string(p.least) + " to " + std::to_string(p.most) + (p.axis.sizes ? " bytes" : "")
            + (p.takes ? std::string(", ") + p.takes : std::string()) + ".\n";
        if (p.reading)
            out += ".IP\n" + std::string(p.reading) + "\n";
    }
    return out;
}

std::string manual_quantities()
{
    std::string out;
    for (int q = 0; q < static_cast<int>(quantity::unknown); ++q)
        out += std::string(out.empty() ? "" : " ,\n") + ".BR " + info(static_cast<quantity>(q)).key;
    return out + " ),\n";
}

std::optional<std::string> fill_manual(const std::string& source, std::string& error)
{
    struct section {
        const char* line;
        std::string text;
        bool filled = false;
    };
    section sections[] = {
        {"@SYNOPSIS@", manual_synopsis(commands())},
        {"@OPTIONS@", manual_options(option_specs(), commands())},
        {"@CARRIERS@", manual_carriers(carrier_kinds())},
        {"@SWEEPS@", manual_sweeps(sweep_parameters())},
        {"@QUANTITIES@", manual_quantities()},
    };
    std::string page;
    std::size_t from = 0;
    while (from < source.size()) {
        const std::size_t nl = source.find('\n', from);
        const std::size_t end = nl == std::string::npos ? source.size() : nl + 1;
        const std::string line = source.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        from = end;
        if (line.empty() || line[0] != '@') {
            page += line + "\n";
            continue;
        }
        section* found = nullptr;
        for (section& s : sections)
            if (line == s.line)
                found = &s;
        if (!found || found->filled) {
            error = found ? line + " twice" : "no section of the tables is " + line;
            return std::nullopt;
        }
        found->filled = true;
        page += found->text;
    }
    for (const section& s : sections) {
        if (!s.filled) {
            error = std::string("no line ") + s.line;
            return std::nullopt;
        }
    }
    return page;
}
