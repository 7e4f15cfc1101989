/*
 * Turns the argument vector into options and the row of one table that names the command; the
 * usage text and the shell completion are drawn from the same table. parse_options picks the row
 * by the first word, then passes the arguments to take_option, which sets an option through its
 * spec or offers a plain word to the row's word_taken. When the arguments run out, the row's
 * complete function says what is still lacking. Parsing stops at the first error and hands back
 * its message, an empty one meaning success; running the command is a separate step, through the
 * row's run function.
 */
#include "cli/commands.h"

#include "cli/cell_commands.h"
#include "cli/compare_command.h"
#include "cli/completion.h"
#include "cli/history_command.h"
#include "cli/install_command.h"
#include "cli/matrix_command.h"
#include "cli/outputs.h"
#include "cli/run_command.h"
#include "cli/status.h"
#include "hosts/hostlink.h"
#include "measure/carriers.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

namespace {

// Refusing the word sends take_option on to unknown_argument, which composes the message.
bool no_words(options&, const std::string&, bool)
{
    return false;
}

// For "compare A B -- C", A and B go to files and C to other_files. history shares this function,
// but its row does not split, so its words stay in the first list.
bool run_files(options& opt, const std::string& word, bool after_split)
{
    (after_split ? opt.compare.other_files : opt.compare.files).push_back(word);
    return true;
}

bool host_words(options& opt, const std::string& word, bool)
{
    opt.hosts.names.push_back(word);
    return true;
}

bool address_word(options& opt, const std::string& word, bool)
{
    // A filled send_to marks the address as given, so a second word is refused and reported as
    // unexpected.
    if (!opt.cell.send_to.empty())
        return false;
    opt.cell.send_to = word;
    return true;
}

std::string nothing_lacking(const options&)
{
    return "";
}

// The gate's options say what --fail-if-slower judges.
std::string gate_lacks(const options& opt)
{
    // A percentage of 0 means that no gate was asked for. When both dependent options are given
    // without it, the message names --only.
    if (opt.gate.fail_if_slower_percent == 0 && (!opt.gate.only.empty() || opt.gate.fail_if_unjudged))
        return std::string(opt.gate.only.empty() ? "--fail-if-unjudged" : "--only")
            + ": says what --fail-if-slower judges, and it is not given";
    return "";
}

std::string run_lacks(const options& opt)
{
    return gate_lacks(opt);
}

std::string compare_lacks(const options& opt)
{
    // Without "--" the first file is the baseline, so one file leaves nothing to compare; with it,
    // "compare A -- B" is enough. read_sides takes the front of files and tells a split by
    // other_files not being empty, so both rules must hold before it runs.
    if (!opt.compare.split && opt.compare.files.size() < 2)
        return "compare: needs a baseline and at least one other run";
    if (opt.compare.split && (opt.compare.files.empty() || opt.compare.other_files.empty()))
        return "compare: needs runs on both sides of --";
    return gate_lacks(opt);
}

std::string matrix_lacks(const options& opt)
{
    return matrix_hosts_error(opt.hosts.names);
}

std::string receive_lacks(const options& opt)
{
    return opt.cell.listen_on.empty() || opt.cell.accept_from.empty() ? "receive: needs --on ADDR and --peer ADDR" : "";
}

std::string send_lacks(const options& opt)
{
    if (opt.cell.send_to.empty())
        return "send: needs ADDR:PORT";
    // The address is parsed here only for its error, so that a malformed one is a usage error;
    // send_to stays as text.
    std::string error;
    return parse_endpoint(opt.cell.send_to, error) ? "" : "send: " + error;
}

std::string install_lacks(const options& opt)
{
    return install_hosts_error(opt.hosts);
}

// Small adapters like this one give a command's function the signature that command_row::run asks
// for, dropping the argc and argv it has no use for.
int install(const options& opt, int, char**)
{
    return install_hosts(opt.hosts, opt.install);
}

int compare(const options& opt, int, char**)
{
    return compare_runs(opt);
}

std::string history_lacks(const options& opt)
{
    if (opt.compare.files.empty())
        return "history: needs a directory of saved runs, or saved runs";
    return gate_lacks(opt);
}

int history(const options& opt, int, char**)
{
    return show_history(opt);
}

int check(const options&, int, char**)
{
    return check_stream();
}

int receive(const options& opt, int, char**)
{
    return receive_cell(opt.cell);
}

int send(const options& opt, int, char**)
{
    return send_cell(opt.cell);
}

int help(const options&, int, char**)
{
    // Output that could not be written makes the command fail, so a script does not take a cut-off
    // text for success.
    if (const std::string failed = write_out(usage_text()); !failed.empty())
        return error(failed);
    return 0;
}

int version(const options&, int, char**)
{
    if (const std::string failed = write_out(std::string("pipebench ") + PIPEBENCH_VERSION + "\n"); !failed.empty())
        return error(failed);
    return 0;
}

// Declared ahead of the table, because the table holds its address and its body walks the table.
int completion(const options&, int, char**);

// The order counts: the usage text follows it, and the run must stay first, since command_of falls
// back on row 0. The words must differ from each other. A row whose word is nullptr or "" is never
// matched by the first argument.
constexpr command_row kCommands[] = {
    {"", command::run, "a run", "pipebench [OPTION]...", no_words, false, run_lacks, run},
    {"compare", command::compare, "compare",
        "pipebench compare BASELINE.json OTHER.json... [OPTION]...\n"
        "pipebench compare BASE.json... -- OTHER.json... [OPTION]...",
        run_files, true, compare_lacks, compare, value_kind::record},
    {"check", command::check, "check", "pipebench check < STREAM", no_words, false, nothing_lacking, check},
    {"matrix", command::matrix, "matrix", "pipebench matrix HOST[=ADDR]... [--hosts FILE]... [OPTION]...",
        host_words, false, matrix_lacks, run_matrix, value_kind::host},
    {"receive", command::receive, "receive",
        "pipebench receive --on ADDR --peer ADDR [--checker] [--accept-timeout S] [--ports LO-HI] [--tcp-info]"
        " [--link-ceiling]",
        no_words, false,
        receive_lacks, receive},
    {"send", command::send, "send", "pipebench send ADDR:PORT [--from ADDR] [--tcp-info] [--link-ceiling]", address_word, false,
        send_lacks, send},
    {"install", command::install, "install", "pipebench install HOST... [--prefix DIR] [--ssh COMMAND]",
        host_words, false, install_lacks, install, value_kind::host},
    {"history", command::history, "history",
        "pipebench history DIR|FILE... [--fail-if-slower P%] [--only PATTERN] [OPTION]...", run_files, false,
        history_lacks, history, value_kind::record},
    {nullptr, command::help, "--help", "", no_words, false, nothing_lacking, help},
    {nullptr, command::version, "--version", "", no_words, false, nothing_lacking, version},
    // The bash completion, made from these tables: the build installs it.
    {"completion", command::completion, "completion", "pipebench completion > FILE   (bash: source FILE)", no_words,
        false, nothing_lacking, completion},
};

// Its words for the shell: the commands, each one's options, and what each
// value and word completes with.
int completion(const options&, int, char**)
{
    std::vector<completed_command> listed;
    // The test is on the pointer, so the run, whose word is "", passes: bash_completion makes its
    // default case from that row. The rows with nullptr are left out.
    for (const command_row& c : kCommands)
        if (c.word && c.listed)
            listed.push_back({c.word, bit_of(c), c.words});
    if (const std::string failed = write_out(bash_completion(listed, option_specs())); !failed.empty())
        return error(failed);
    return 0;
}

} // namespace

std::span<const command_row> commands()
{
    return kCommands;
}

const command_row& command_of(command c)
{
    for (const command_row& row : kCommands)
        if (row.what == c)
            return row;
    // A command without a row is treated as a run, so the reference returned is valid in either
    // case.
    return kCommands[0];
}

std::string usage_text()
{
    std::string text;
    for (const command_row& row : kCommands) {
        if (!row.listed)
            continue;
        // Each line of a row's usage gets its own prefix: "usage: " for the very first, seven
        // spaces for the rest so that they align. compare gives two lines this way. An empty usage
        // gives none, which keeps --help and --version out of this part although they count as
        // listed.
        std::string_view lines = row.usage;
        while (!lines.empty()) {
            const std::size_t nl = lines.find('\n');
            text += (text.empty() ? "usage: " : "       ") + std::string(lines.substr(0, nl)) + "\n";
            lines = nl == std::string_view::npos ? "" : lines.substr(nl + 1);
        }
    }
    text += "\n"
            "Measure pipefill | pipedrain against its peers and through carriers;\n"
            "with matrix, from each host to each other host, straight between them.\n"
            "\n";
    text += option_lines(FOR_RUN);
    text += "  --help, --version\n\nCarriers:\n";
    // The helps in one column, two spaces past the longest name.
    std::size_t width = 10;
    // The floor of 10 holds for names of up to 8 characters: 7 asks for 9 and gets 10, while 12
    // widens the column to 14. The width always exceeds each name, so the unsigned subtraction
    // that makes the padding cannot wrap.
    for (const carrier_kind& k : carrier_kinds())
        width = std::max(width, std::string_view(k.name).size() + 2);
    for (const carrier_kind& k : carrier_kinds())
        text += "  " + std::string(k.name) + std::string(width - std::string_view(k.name).size(), ' ') + k.help + "\n";
    // The run is skipped because its options are printed above, and a command without option lines
    // gets no heading.
    for (const command_row& row : kCommands)
        if (row.word && *row.word && !option_lines(bit_of(row)).empty())
            text += "\n" + std::string(row.word) + " takes:\n" + option_lines(bit_of(row));
    return text;
}

namespace {

// The command the first word names, or a run; the index of the first argument after it.
std::size_t choose_command(const std::vector<std::string>& args, options& opt)
{
    // Stays 0 when no word matches, so the first argument is then parsed like the others and
    // opt.what keeps its default.
    std::size_t i = 0;
    for (const command_row& row : kCommands) {
        if (!args.empty() && row.word && *row.word && args[0] == row.word) {
            opt.what = row.what;
            ++i;
        }
    }
    return i;
}

// Why an argument that is no option of the command is wrong, with the name it was likely meant to be.
std::string unknown_argument(const std::string& name, const command_row& chosen, std::size_t i)
{
    if (name.rfind("-", 0) == 0) {
        const std::string near = nearest_option(name, bit_of(chosen));
        return "unknown option: " + name + (near.empty() ? "" : " (did you mean " + near + "?)");
    }
    // A first word that is no command's, near one's name: that command mistyped.
    std::vector<std::string> words;
    for (const command_row& row : kCommands)
        if (row.word && *row.word && row.listed)
            words.emplace_back(row.word);
    // Only the very first argument can be a mistyped command. After a recognised command the index
    // starts at 1, so a stray word there is just unexpected.
    const std::string near = i == 0 ? nearest_word(name, words) : "";
    return near.empty() ? "unexpected argument: " + name : "unknown command: " + name + " (did you mean " + near + "?)";
}

// The option args[i] names, with its value (args[i] as NAME=VALUE, or the next
// argument, which i then passes) set in opt; what was wrong, or "".
std::string take_option(const std::vector<std::string>& args, std::size_t& i, const command_row& chosen, options& opt,
    std::set<std::string>& seen)
{
    std::string name = args[i];
    std::optional<std::string> value;
    // Only a name that begins with -- is cut, so the matrix word HOST=ADDR stays whole. The cut is
    // at the first =, so --name=a=b gives the value a=b.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
    }
    const option_spec* entry = find_spec(name, bit_of(chosen));
    // Only the first -- splits. A second one falls through and is reported as an unknown option.
    if (chosen.splits && name == "--" && !opt.compare.split) {
        opt.compare.split = true;
        return "";
    }
    // A word that begins with - is never offered to the command, so a file named -x has to be
    // given as ./-x.
    if (!entry) {
        if (name.rfind("-", 0) != 0 && chosen.word_taken(opt, name, opt.compare.split))
            return "";
        return unknown_argument(name, chosen, i);
    }
    // The entry found may belong to other commands only; saying so tells the user more than
    // "unknown option" would.
    if (!(entry->commands & bit_of(chosen)))
        return name + ": not an option of " + chosen.called;
    if (entry->value.empty() && value)
        return name + ": takes no value";
    if (!entry->value.empty() && !value) {
        // A value that looks like an option is one left out, unless given as NAME=VALUE.
        if (i + 1 == args.size() || args[i + 1].rfind("--", 0) == 0)
            return name + ": needs a value"
                + (i + 1 < args.size() && !find_spec(args[i + 1])
                        ? " (one that begins with -- is given as " + name + "=" + args[i + 1] + ")"
                        : "");
        // Moves the caller's index too, so its loop does not read the value again as an argument.
        // A value with a single dash, such as -1, is accepted here.
        value = args[++i];
    }
    // Only options that take a value and are not repeatable are recorded, so a flag may be given
    // again without error.
    if (!entry->value.empty() && !entry->repeatable && !seen.insert(entry->name).second)
        return name + ": given twice";
    if (const std::string error = entry->set(opt, value.value_or("")); !error.empty())
        return name + ": " + error;
    return "";
}

} // namespace

// argv must hold at least the program's name, which is skipped. The environment is read after the
// loop so that a --save on the command line wins; the option table must have a --save entry, which
// is dereferenced there.
parsed parse_options(int argc, const char* const* argv)
{
    parsed result;
    options& opt = result.opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = choose_command(args, opt);
    const command_row& chosen = command_of(opt.what);
    std::set<std::string> seen; // the options with a value given so far
    for (; i < args.size(); ++i)
        if (result.error = take_option(args, i, chosen, opt, seen); !result.error.empty())
            return result;
    // PIPEBENCH_SAVE: --save's default, for the commands that take it.
    if (const char* store = std::getenv("PIPEBENCH_SAVE");
        store && *store && opt.out.save_dir.empty() && (find_spec("--save")->commands & bit_of(chosen)))
        opt.out.save_dir = store;
    // A --name still waiting for its --via is reported before anything else lacking. The row is
    // then looked up afresh instead of using chosen, because rows such as --help are picked by an
    // option, through opt.what.
    if (!opt.run.next_name.empty())
        result.error = "--name " + opt.run.next_name + ": names the --via after it, and none follows";
    else
        result.error = command_of(opt.what).complete(opt);
    return result;
}
