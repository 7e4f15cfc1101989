#include "cli/options.h"

#include <algorithm>

// Finding an option in the table: by its name, by a name mistyped, and the
// help's lines of the options a command takes.

namespace {

// The edits that make a of b: a letter added, dropped or changed, or two
// beside each other swapped (the restricted Damerau-Levenshtein distance).
std::size_t edits_between(const std::string& a, const std::string& b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

// The entry named name that the command takes, else the first so named (to
// say it is not the command's), else nullptr.
const option_spec* find_spec(const std::string& name, unsigned commands)
{
    const option_spec* any = nullptr;
    for (const option_spec& s : option_specs()) {
        if (s.name != name)
            continue;
        if (s.commands & commands)
            return &s;
        if (!any)
            any = &s;
    }
    return any;
}

std::string nearest_word(const std::string& word, const std::vector<std::string>& words)
{
    // Near enough: a third of the word's letters at most, and one nearest.
    std::string best;
    std::size_t least = std::max<std::size_t>(1, word.size() / 3) + 1;
    bool tie = false;
    for (const std::string& w : words) {
        const std::size_t d = edits_between(word, w);
        if (d < least) {
            least = d;
            best = w;
            tie = false;
        } else if (d == least && w != best) {
            tie = true;
        }
    }
    if (!best.empty() && !tie)
        return best;
    // Else the one word it begins, if only one.
    std::string begun;
    for (const std::string& w : words) {
        if (word.size() < 3 || w.rfind(word, 0) != 0 || w == begun)
            continue;
        if (!begun.empty())
            return "";
        begun = w;
    }
    return begun;
}

std::string nearest_option(const std::string& name, unsigned commands)
{
    std::vector<std::string> names;
    for (const option_spec& s : option_specs())
        if ((s.commands & commands) && (!s.help.empty() || s.commands == FOR_ALL) && s.name.rfind("--", 0) == 0)
            names.push_back(s.name);
    return nearest_word(name, names);
}

// "  --rounds N|auto   counted rounds..." with continuation lines aligned.
std::string option_lines(unsigned commands)
{
    return option_lines(commands, option_specs());
}

std::string option_lines(unsigned commands, std::span<const option_spec> specs)
{
    std::string out;
    for (const option_spec& s : specs) {
        if (!(s.commands & commands) || s.help.empty() || s.commands == FOR_ALL)
            continue;
        std::string head = "  " + s.name + (s.value.empty() ? "" : " " + s.value);
        head += std::string(head.size() < 20 ? 20 - head.size() : 1, ' ');
        std::string help = s.help;
        for (std::size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
            help.insert(nl + 1, std::string(20, ' '));
        out += head + help + "\n";
    }
    return out;
}


