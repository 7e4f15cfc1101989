/*
 * Turns the text of a hosts file into a list of ssh destinations in file order, each once.
 * read_hosts_file loads the text under a size limit, and hosts_in strips comments and hands the
 * lines to the first format in the table whose test accepts them. Failure travels in the error
 * string: a reader that refuses a line sets it and returns an empty list, so an empty list alone
 * does not mean failure. Blank and comment lines stay in the vector, which keeps its indexes
 * usable as line numbers in messages.
 */
#include "hosts/inventory.h"

#include "model/input_file.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// An inventory of thousands of hosts is some hundred KiB; what is far larger (a
// device, a stream without end) is not one.
constexpr std::size_t MOST_HOSTS_FILE = 4 << 20;

// Quotes are ordinary characters here, unlike in shell_words; this splitter serves the ssh_config
// test and reader.
std::vector<std::string> words_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for a negative char, which a
    // byte above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An inventory line's words as Ansible splits them: by white space, with
// 'single' and "double" quotes around words that hold it; nullopt if a quote
// is left open.
std::optional<std::vector<std::string>> shell_words(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    // Tracks whether a word has begun apart from whether it holds characters, so that "" counts as
    // an empty word and a run of blanks adds none.
    bool in_word = false;
    char quote = 0;
    for (const char c : line) {
        // Inside quotes, blanks and the other kind of quote are plain text, and a backslash has no
        // special meaning. Quotes may open mid-word: a'b c'd is the single word ab cd.
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote)
        return std::nullopt;
    // The last word has no blank after it to push it.
    if (in_word)
        words.push_back(word);
    return words;
}

// A comment runs from # to the line's end (from a ; that starts a line too,
// in an inventory), unless the # is inside quotes.
std::string uncommented(std::string line)
{
    // A quote left open keeps any later # in the line; shell_words then refuses that line.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (quote) {
            quote = line[i] == quote ? 0 : quote;
        } else if (line[i] == '\'' || line[i] == '"') {
            quote = line[i];
        } else if (line[i] == '#') {
            // The # need not follow a blank: web1#old leaves web1.
            line.erase(i);
            break;
        }
    }
    // Only the first character that is not a blank counts, so a ; further along stays part of the
    // line.
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == ';')
        line.erase(first);
    return line;
}


// The hosts read so far, in order, each once.
void add_host(std::vector<std::string>& hosts, const std::string& host)
{
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        hosts.push_back(host);
}

std::vector<std::string> refused(std::string& error, std::size_t line, const std::string& why)
{
    error = "line " + std::to_string(line + 1) + ": " + why;
    return {};
}

std::string refused_host(std::string& error, std::size_t line, const std::string& why)
{
    refused(error, line, why);
    return "";
}

// An ssh_config: its Host lines name the hosts, the rest is ssh's.
bool is_ssh_config(const std::vector<std::string>& lines)
{
    // One Host line with at least one name, in any letter case, decides the format for the whole
    // text.
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        const std::vector<std::string> w = words_of(line);
        return !w.empty() && lower(w.front()) == "host" && w.size() > 1;
    });
}

std::vector<std::string> ssh_config_hosts(const std::vector<std::string>& lines, std::string&, host_labels*)
{
    std::vector<std::string> hosts;
    for (const std::string& line : lines) {
        const std::vector<std::string> w = words_of(line);
        if (w.empty() || lower(w.front()) != "host")
            continue;
        // Patterns are dropped name by name, not line by line: "Host web1 *.lab !db" still yields
        // web1. Nothing here is refused, so the error stays untouched.
        for (std::size_t i = 1; i < w.size(); ++i)
            if (w[i].find_first_of("*?!") == std::string::npos)
                add_host(hosts, w[i]);
    }
    return hosts;
}

bool any_lines(const std::vector<std::string>&)
{
    return true;
}

// One host's line of an inventory: its destination, or "" with error set.
std::string inventory_destination(const std::vector<std::string>& w, std::size_t n, std::string& error)
{
    // The first word stands until a variable replaces it: "web1 ansible_host=inner
    // ansible_user=ops" gives ops@inner. When a key is repeated, the last value wins, and keys not
    // named below are passed over.
    std::string host = w.front();
    if (host.find('[') != std::string::npos)
        return refused_host(error, n, host + ": a range of hosts is not read here: list each host");
    std::string user;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string& word = w[i];
        // Split at the first =, so a value may itself contain one. A word with no key before the =
        // is refused.
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            return refused_host(error, n, "'" + word + "' after the host: one host a line, then only KEY=VALUE");
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        if (key == "ansible_host" || key == "ansible_ssh_host")
            host = value;
        else if (key == "ansible_user" || key == "ansible_ssh_user")
            user = value;
        else if ((key == "ansible_port" || key == "ansible_ssh_port") && value != "22")
            return refused_host(error, n, key + "=" + value + " is not taken here: give the port in an ssh_config (--hosts reads its Host names, --ssh 'ssh -F FILE')");
    }
    return user.empty() ? host : user + "@" + host;
}

// A list of destinations, one a line, is an INI inventory of one group: both
// read as Ansible reads an inventory.
std::vector<std::string> inventory_hosts(const std::vector<std::string>& lines, std::string& error, host_labels* labels)
{
    std::vector<std::string> hosts;
    // True at the start, so hosts listed before any [group] line are taken.
    bool hosts_section = true; // not a [group:vars] or [group:children]
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::optional<std::vector<std::string>> w = shell_words(lines[n]);
        if (!w)
            return refused(error, n, "a quote left open");
        if (w->empty())
            continue;
        if (w->front().front() == '[') {
            // [group] lists hosts; [group:vars] sets variables, [group:children] names groups.
            const std::string& section = w->front();
            if (w->size() != 1 || section.back() != ']')
                return refused(error, n, "not a [group] line: " + lines[n]);
            // For [web:vars] the colon is at 4, and "[web" + ":vars]" matches the whole word.
            // Because the first colon is used, [a:b:vars] is refused.
            const std::size_t colon = section.find(':');
            hosts_section = colon == std::string::npos;
            if (!hosts_section && section != section.substr(0, colon) + ":vars]"
                && section != section.substr(0, colon) + ":children]")
                return refused(error, n, "not [group], [group:vars] or [group:children]: " + section);
            continue;
        }
        // Lines of the other sections have already been split by now, so an open quote there is
        // refused too.
        if (!hosts_section)
            continue;
        // A non-empty error is the sign of refusal, so the string has to be empty when this reader
        // is entered, or the first host ends it.
        const std::string destination = inventory_destination(*w, n, error);
        if (!error.empty())
            return {};
        // A list's HOST=ADDR is a word of its own, not an inventory's variable.
        if (labels && destination != w->front() && !labels->count(destination))
            (*labels)[destination] = w->front();
        // Two inventory names that lead to one destination give one entry, and a label already
        // recorded for it is not replaced.
        add_host(hosts, destination);
    }
    return hosts;
}

// A new format is a row and its reader.
constexpr inventory_format kInventoryFormats[] = {
    {"an ssh_config's Host names", R"(an ssh_config's
.B Host
names (patterns left out))", is_ssh_config, ssh_config_hosts},
    {"one ssh destination a line (HOST or HOST=ADDR), # comments,\nor an INI inventory", R"(one ssh destination a line
.RI ( HOST
or
.IB HOST = ADDR\fR),
from
.B #
to the line's end a comment, or an INI inventory's hosts as Ansible reads them
(quoted values;
.B [group:vars]
and
.B [group:children]
name no host;
.B ansible_host
and
.B ansible_user
taken, the host's name in the inventory kept as its name in the views; a port other than 22, a range of hosts or words that are not
.IB KEY = VALUE
refused with the line))", any_lines, inventory_hosts},
};

} // namespace

std::span<const inventory_format> inventory_formats()
{
    // The span points at a table of static storage, so it stays valid for the whole run; its order
    // is the order in which formats are tried.
    return kInventoryFormats;
}

std::vector<std::string> hosts_in(const std::string& text, std::string& error, std::map<std::string, std::string>* labels)
{
    std::vector<std::string> lines;
    // A carriage return before the newline stays in the line, and the splitters later drop it as
    // white space.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(uncommented(line));
    // The first match wins. any_lines accepts everything, so its row has to stay last: a row
    // placed after it would not be tried.
    for (const inventory_format& format : kInventoryFormats)
        if (format.is(lines))
            return format.hosts(lines, error, labels);
    return {};
}

std::optional<std::vector<std::string>> read_hosts_file(const std::string& path, std::string& error,
    std::map<std::string, std::string>* labels)
{
    std::string why;
    const std::optional<std::string> text = read_input(path, MOST_HOSTS_FILE, why);
    if (!text) {
        error = "cannot read " + path + ": " + why;
        return std::nullopt;
    }
    // A fresh string, since inventory_hosts takes any text already in the error for a refusal, and
    // the caller's may hold some.
    std::string why_not;
    std::vector<std::string> hosts = hosts_in(*text, why_not, labels);
    if (!why_not.empty()) {
        error = path + ": " + why_not;
        return std::nullopt;
    }
    // Finding no host is a failure as well, so a list that is returned has at least one.
    if (hosts.empty()) {
        error = "no host in " + path;
        return std::nullopt;
    }
    return hosts;
}

host_word split_host(const std::string& word)
{
    // Split at the last =: a=b=c gives a=b and c. A word without = comes back whole, with an empty
    // second part.
    const std::size_t eq = word.rfind('=');
    if (eq == std::string::npos)
        return {word, ""};
    return {word.substr(0, eq), word.substr(eq + 1)};
}

std::string not_a_destination(const std::string& destination)
{
    // A leading - would make ssh read the destination as an option.
    if (destination.empty() || destination[0] == '-')
        return "not a host name";
    // The last @ separates user from host, so a user name may contain one. "@web1" is reported as
    // no user and "ops@" as no host; an empty answer means no objection.
    if (const std::size_t at = destination.rfind('@'); at != std::string::npos && (at == 0 || at + 1 == destination.size()))
        return std::string("not USER@HOST (") + (at == 0 ? "no user" : "no host") + ")";
    return "";
}
