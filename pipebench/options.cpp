/*
 * Turns the command line into one options value by way of a table, where a row pairs an option's
 * name with the commands that take it, its help and a function that stores its value.
 * parse_options picks the command from the first word, finds the row for each option under that
 * command's bit and calls the row's function, which returns "" or a message; the first message
 * ends the parsing. What depends on several arguments together, such as a count of files or hosts,
 * is checked after the last one. usage_text prints the same rows in table order, so moving a row
 * moves its help.
 */
#include "options.h"

#include "carriers.h"
#include "hostlink.h"
#include "rows.h"
#include "sweep.h"

#include <algorithm>
#include <charconv>
#include <cmath>

// Strict because std::from_chars skips no leading space and takes no plus sign: " 8" and "+8" are
// both refused. error is written only on failure, so a caller may test either it or the result.
std::optional<long long> parse_whole(const std::string& text, long long low, long long high, std::string& error)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    // A number too big for long long still has all its digits consumed, so stop equals end and it
    // goes on to the range message below. "12x" stops at the x and is reported here as no number.
    if (text.empty() || stop != end || (failure != std::errc{} && failure != std::errc::result_out_of_range)) {
        error = "not a whole number: " + text;
        return std::nullopt;
    }
    // On overflow from_chars leaves value at 0, which may lie within low and high, so the failure
    // code has to be tested beside the bounds.
    if (failure == std::errc::result_out_of_range || value < low || value > high) {
        error = "out of range (" + std::to_string(low) + " to " + std::to_string(high) + "): " + text;
        return std::nullopt;
    }
    return value;
}

namespace {

// A bound as a person writes it: 0.1, 100.
std::string bound_text(double bound)
{
    // %g keeps six significant digits and drops trailing zeros, so 0.1 and 86400 print just so,
    // where std::to_string would give 0.100000.
    char text[32];
    std::snprintf(text, sizeof text, "%g", bound);
    return text;
}

// The fixed format leaves out exponents: "1e3" stops at the e and is refused. Both bounds are
// themselves allowed.
std::optional<double> parse_decimal(const std::string& text, double low, double high, std::string& error)
{
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    // from_chars reads "inf" and "nan" as numbers. A nan would also pass the range test below, as
    // its comparisons with low and high are both false, so it is turned away here.
    if (text.empty() || stop != end || failure != std::errc{} || !std::isfinite(value)) {
        error = "not a number: " + text;
        return std::nullopt;
    }
    if (value < low || value > high) {
        error = "out of range (" + bound_text(low) + " to " + bound_text(high) + "): " + text;
        return std::nullopt;
    }
    return value;
}

// Adapts parse_whole to what a table row returns: "" on success, else the message, with into left
// at its earlier value. high must fit an int, since the result is narrowed without another check.
std::string whole(const std::string& text, long long low, long long high, int& into)
{
    std::string error;
    if (const auto n = parse_whole(text, low, high, error))
        into = static_cast<int>(*n);
    return error;
}

// The same adapter for decimals: into changes only when the text is accepted, so a default
// outlives a refused value.
std::string decimal(const std::string& text, double low, double high, double& into)
{
    std::string error;
    if (const auto d = parse_decimal(text, low, high, error))
        into = *d;
    return error;
}

// Stores the text even when it is empty; the message returned then ends parse_options, which hands
// back an error with the options.
std::string non_empty(const std::string& text, std::string& into)
{
    into = text;
    return text.empty() ? "empty" : "";
}

// A flag: sets one member of the options.
std::function<std::string(options&, const std::string&)> set_flag(bool options::*member, bool value)
{
    // Captures the pointer to member by value, so one function serves any bool of options. The
    // text argument goes unused, as parse_options passes "" for a flag.
    return [member, value](options& o, const std::string&) {
        o.*member = value;
        return std::string();
    };
}

// Changes only options::what and lets parsing go on, so a bad option after --help is still an
// error. The closing checks in parse_options look at what, so "compare --help" is not refused for
// having no files.
std::function<std::string(options&, const std::string&)> run_command(command c)
{
    return [c](options& o, const std::string&) {
        o.what = c;
        return std::string();
    };
}

// Splits at commas and parses each piece: "0,2" gives "0", then from is 2, no further comma is
// found, and "2" ends the loop. An empty piece, as in "0," or ",1", fails as a number. The same
// processor twice is accepted.
std::optional<std::vector<unsigned>> parse_cpus(const std::string& text, std::string& error)
{
    std::vector<unsigned> cpus;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string one = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!parse_whole(one, 0, 1 << 20, error)) {
            // Replaces parse_whole's message, which would show only the one piece, with one that
            // shows the whole list as typed.
            error = "not a processor number: " + text;
            return std::nullopt;
        }
        // std::stoul cannot throw here: parse_whole has just accepted the same text as a number
        // from 0 to 1048576.
        cpus.push_back(static_cast<unsigned>(std::stoul(one)));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (cpus.size() > 2) {
        error = "one or two processors, A or A,B: " + text;
        return std::nullopt;
    }
    return cpus;
}

// An address as the kernel takes it, 192.0.2.1 or 2001:db8::1: never a name,
// so that it passes through a remote shell as the word it is.
std::string numeric_address(const std::string& text, std::string& into)
{
    if (!parse_address(text))
        return "not a numeric address: " + text;
    into = text;
    return "";
}

std::vector<option_spec> make_specs()
{
    // Names need not be unique: --check and --timeout stand here once for a run and again for
    // receive, with different effects, and find_spec tells them apart by the command bits. Two
    // rows with the same name must therefore share no command, or the later is never reached. A
    // row with empty help is parsed but not listed in the usage text.
    std::vector<option_spec> specs{
        {"--rounds", "N|auto",
            "counted rounds (default 6); auto: until the first comparison\nis known within --precision, or --max-time has passed",
            FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) {
                // Set on every use, so the last --rounds wins: after "--rounds auto --rounds 8"
                // the flag is false again and rounds is 8.
                o.rounds_auto = v == "auto";
                return o.rounds_auto ? std::string() : whole(v, 1, 100000, o.rounds);
            }},
        {"--precision", "P", "for --rounds auto: +-P percent (default 3)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return decimal(v, 0.1, 100, o.precision_percent); }},
        {"--max-time", "S", "for --rounds auto: at most S seconds (default 300)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.max_time_s); }},
        {"--warmup", "N", "uncounted rounds first (default 1; the check is one)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return whole(v, 0, 1000, o.warmup); }},
        {"--timeout", "S", "stop a pipeline after S seconds (default: ten times the slowest\npipeline so far, at least 60; 600 until one is timed)", FOR_RUN,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.timeout_s); }},
        {"--no-check", "", "do not check each carrier's bytes first (--check: the default)", FOR_RUN | FOR_MATRIX,
            set_flag(&options::check, false)},
        // The default; kept for scripts that ask for it.
        {"--check", "", "", FOR_RUN | FOR_MATRIX,
            set_flag(&options::check, true)},
        {"--cell-timeout", "S", "stop a cell after S seconds on both hosts (default: ten times\nthe slowest cell so far, at least 60; 600 until one is timed)", FOR_MATRIX,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.timeout_s); }},
        {"--carrier", "NAME", "one of the carriers below (repeatable; default all)", FOR_RUN,
            [](options& o, const std::string& v) {
                if (!find_carrier(v))
                    return "unknown carrier (" + carrier_names() + "): " + v;
                // A carrier named twice is kept once, at its first place, without an error.
                if (std::find(o.carriers.begin(), o.carriers.end(), v) == o.carriers.end())
                    o.carriers.push_back(v);
                return std::string();
            }},
        {"--no-peers", "", "leave out the dd pair and the zero-copy pairs", FOR_RUN,
            set_flag(&options::peers, false)},
        {"--via", "COMMAND", "also pipefill | COMMAND | pipedrain (repeatable)", FOR_RUN,
            [](options& o, const std::string& v) {
                o.vias.push_back(v);
                // vias and via_names grow together, so the same index finds a command and its
                // label. The pending label is used up here: "--name a --via x --via y" gives the
                // names "a" and "".
                o.via_names.push_back(o.next_name);
                o.next_name.clear();
                return v.empty() ? std::string("empty") : std::string();
            }},
        {"--name", "LABEL", "name the next --via so in every view, not by its command line", FOR_RUN,
            [](options& o, const std::string& v) { return non_empty(v, o.next_name); }},
        {"--remote", "HOST", "also pipefill | ssh HOST pipedrain, and back", FOR_RUN,
            [](options& o, const std::string& v) {
                // ssh would take a leading - as one of its own options.
                if (v.empty() || v[0] == '-')
                    return "not a host name: " + v;
                o.remote = v;
                return std::string();
            }},
        {"--ssh", "COMMAND", "how to reach HOST (default ssh)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return non_empty(v, o.ssh); }},
        {"--pairs", "N", "also N pairs at once", FOR_RUN,
            [](options& o, const std::string& v) { return whole(v, 1, 256, o.pairs); }},
        {"--sweep", "NAME=LIST", "also the pair at each value: pipe-size=4k,64k,1m (or 4k..1m,\ndoubling), pairs=1,2,4 (or 1..4); repeatable, one NAME each", FOR_RUN,
            [](options& o, const std::string& v) {
                std::string error;
                const auto request = parse_sweep(v, error);
                if (!request)
                    return error;
                // A parameter swept twice is refused, not merged, so sweeps holds at most one
                // request for each parameter.
                for (const sweep_request& s : o.sweeps)
                    if (s.what == request->what)
                        return std::string(parameter_info(s.what).name) + ": swept already: " + v;
                o.sweeps.push_back(*request);
                return std::string();
            }},
        {"--cpus", "A,B", "writer on processor A, reader on B; --cpus A: both on A\n(default: the first two processors allowed)",
            FOR_RUN,
            [](options& o, const std::string& v) {
                std::string error;
                if (const auto cpus = parse_cpus(v, error)) {
                    o.cpus = *cpus;
                    // Turns pinning back on, so that --cpus after --no-pin takes effect; of the
                    // two options the later one wins.
                    o.pin = true;
                }
                return error;
            }},
        {"--no-pin", "", "let the scheduler place both sides", FOR_RUN,
            [](options& o, const std::string&) {
                o.pin = false;
                // Drops processors that an earlier --cpus chose, so no list is left beside pin
                // being false.
                o.cpus.clear();
                return std::string();
            }},
        {"--file-dir", "DIR", "where the file carrier writes (default /dev/shm or $TMPDIR)", FOR_RUN,
            [](options& o, const std::string& v) { return non_empty(v, o.file_dir); }},
    };
    for (const form_spec& f : output_forms()) {
        // A form with an empty flag gets no option of its own. For the others the form is copied
        // into the function, which runs long after this loop variable is gone.
        if (f.flag[0] != '\0')
            specs.push_back({f.flag, "", f.help, FOR_RUN | FOR_COMPARE | FOR_MATRIX, [form = f.form](options& o, const std::string&) {
                                 o.form = form;
                                 return std::string();
                             }});
    }
    specs.insert(specs.end(), {
        {"--json", "FILE", "also write it all as JSON (a run: every round)", FOR_RUN | FOR_COMPARE | FOR_MATRIX,
            [](options& o, const std::string& v) { return non_empty(v, o.json_file); }},
        {"--svg", "FILE", "also draw the throughputs as an SVG chart", FOR_RUN | FOR_COMPARE | FOR_MATRIX,
            [](options& o, const std::string& v) { return non_empty(v, o.svg_file); }},
        {"--fail-if-slower", "P%", "exit 3 where a time or throughput is slower than the\nbaseline by more than P%, with its whole 95% interval", FOR_COMPARE,
            [](options& o, const std::string& v) {
                // The percent sign is optional: "5%" and "5" both give 5. Only one is removed, so
                // "5%%" fails as a number.
                const std::string number = !v.empty() && v.back() == '%' ? v.substr(0, v.size() - 1) : v;
                const std::string error = decimal(number, 0.1, 1000, o.fail_if_slower_percent);
                // The message ends with the number stripped of its sign, so the part after the
                // last ": " is replaced by the text as typed: for "2000%", "out of range (0.1 to
                // 1000): 2000" becomes "out of range (0.1 to 1000): 2000%".
                return error.empty() ? error : error.substr(0, error.rfind(": ") + 2) + v;
            }},
        {"--only", "PATTERN", "the gate judges only figures whose name holds PATTERN", FOR_COMPARE,
            [](options& o, const std::string& v) { return non_empty(v, o.gate_only); }},
        {"--no-wait", "", "do not wait for another run on this machine to end", FOR_RUN,
            set_flag(&options::wait, false)},
        {"--quiet", "", "no progress on standard error", FOR_RUN | FOR_MATRIX,
            set_flag(&options::quiet, true)},
        {"--on", "ADDR", "listen on ADDR, an address of this host", FOR_RECEIVE,
            [](options& o, const std::string& v) { return numeric_address(v, o.listen_on); }},
        {"--from", "ADDR", "take a connection only from ADDR", FOR_RECEIVE,
            [](options& o, const std::string& v) { return numeric_address(v, o.accept_from); }},
        {"--check", "", "check the bytes instead of timing them", FOR_RECEIVE,
            set_flag(&options::run_checker, true)},
        {"--timeout", "S", "end if no connection came within S seconds (default 60)", FOR_RECEIVE,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.accept_timeout_s); }},
        {"--help", "", "", FOR_ALL,
            run_command(command::help)},
        {"-h", "", "", FOR_ALL,
            run_command(command::help)},
        {"--version", "", "", FOR_ALL,
            run_command(command::version)},
    });
    return specs;
}

// Two hosts at least, each once, none that ssh would take for an option.
std::string matrix_hosts_error(const std::vector<std::string>& hosts)
{
    if (hosts.size() < 2)
        return "matrix: needs two hosts at least";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].empty() || hosts[i][0] == '-')
            return "matrix: not a host name: " + hosts[i];
        // Searches only the hosts before this one, and reaching the end of that stretch means none
        // matched. For a, b, a the third is found at the first place and reported.
        if (std::find(hosts.begin(), hosts.begin() + static_cast<long>(i), hosts[i]) != hosts.begin() + static_cast<long>(i))
            return "matrix: " + hosts[i] + " is named twice";
    }
    return "";
}

// The commands that come first on the line, as a table: the word, and what
// each is called in a message.
struct command_word {
    const char* word;
    command what;
    unsigned bit;
    const char* called;
};

// The run must stay first: it is what word_of falls back on. Its word is empty because no word on
// the line selects it.
constexpr command_word kCommands[] = {
    {"", command::run, FOR_RUN, "a run"},
    {"compare", command::compare, FOR_COMPARE, "compare"},
    {"check", command::check, FOR_CHECK, "check"},
    {"matrix", command::matrix, FOR_MATRIX, "matrix"},
    {"receive", command::receive, FOR_RECEIVE, "receive"},
    {"send", command::send, FOR_SEND, "send"},
};

// help and version have no row, as they are options and not words, and so get the row of a run.
const command_word& word_of(command c)
{
    for (const command_word& w : kCommands)
        if (w.what == c)
            return w;
    return kCommands[0];
}

// The entry named name that the command takes, else the first so named (to
// say it is not the command's), else nullptr.
const option_spec* find_spec(const std::string& name, unsigned commands = FOR_ALL)
{
    // Remembers the first row of that name while the search goes on for one the command takes. The
    // pointer returned is into the static table, so it stays valid until the program exits.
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

// "  --rounds N|auto   counted rounds..." with continuation lines aligned.
std::string option_lines(unsigned commands)
{
    std::string out;
    for (const option_spec& s : option_specs()) {
        // Rows for all commands are left out, since usage_text names --help and --version on a
        // line of its own.
        if (!(s.commands & commands) || s.help.empty() || s.commands == FOR_ALL)
            continue;
        std::string head = "  " + s.name + (s.value.empty() ? "" : " " + s.value);
        // Help starts at column 20: "  --rounds N|auto" has 17 characters and gets 3 spaces. A
        // head of 20 or more gets a single space, so its first help line starts further right than
        // the continuation lines.
        head += std::string(head.size() < 20 ? 20 - head.size() : 1, ' ');
        std::string help = s.help;
        // The search resumes just past each newline, and the spaces put in hold none, so every
        // line break is indented once.
        for (std::size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
            help.insert(nl + 1, std::string(20, ' '));
        out += head + help + "\n";
    }
    return out;
}

} // namespace

std::span<const option_spec> option_specs()
{
    // Built at the first call and not changed after, which keeps the spans and the row pointers of
    // find_spec valid.
    static const std::vector<option_spec> specs = make_specs();
    return specs;
}

std::string usage_text()
{
    std::string text = "usage: pipebench [OPTION]...\n"
                       "       pipebench compare BASELINE.json OTHER.json... [OPTION]...\n"
                       "       pipebench compare BASE.json... -- OTHER.json... [OPTION]...\n"
                       "       pipebench check < STREAM\n"
                       "       pipebench matrix HOST HOST [HOST]... [OPTION]...\n"
                       "       pipebench receive --on ADDR --from ADDR [--check] [--timeout S]\n"
                       "       pipebench send ADDR:PORT\n"
                       "\n"
                       "Measure pipefill | pipedrain against its peers and through carriers;\n"
                       "with matrix, from each host to each other host, straight between them.\n"
                       "\n";
    text += option_lines(FOR_RUN);
    text += "  --help, --version\n\nCarriers:\n";
    // Pads names to ten columns. A carrier's name must not be longer than that, because the
    // subtraction is unsigned and would wrap to a huge count.
    for (const carrier_kind& k : carrier_kinds())
        text += "  " + std::string(k.name) + std::string(10 - std::string(k.name).size(), ' ') + k.help + "\n";
    text += "\ncompare takes:\n" + option_lines(FOR_COMPARE);
    text += "\nmatrix takes:\n" + option_lines(FOR_MATRIX);
    text += "\nreceive takes:\n" + option_lines(FOR_RECEIVE);
    return text;
}

parsed parse_options(int argc, const char* const* argv)
{
    parsed result;
    options& opt = result.opt;
    // Needs argc to be at least 1: the program's name is skipped without a test.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    for (const command_word& w : kCommands) {
        // Only the first argument can be a command word, so a later "check" is an ordinary
        // argument. The test of *w.word keeps an empty first argument from matching the run's
        // empty word.
        if (!args.empty() && *w.word && args[0] == w.word) {
            opt.what = w.what;
            ++i;
        }
    }
    // Kept apart from opt.what, which --help or --version may change midway; the options that
    // follow are still judged by the command typed.
    const command chosen = opt.what;
    const unsigned bit = word_of(chosen).bit;
    bool split = false; // compare's "--" seen

    for (; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits at the first = only, so "--via=env A=b cat" keeps "env A=b cat" whole. Arguments
        // without a leading -- are not split, which lets a file name hold an =.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const option_spec* entry = find_spec(name, bit);
        // Only compare takes a bare --, and only once: a second one finds no row and is reported
        // as an unknown option.
        if (chosen == command::compare && name == "--" && !split) {
            split = true;
            continue;
        }
        if (!entry) {
            // Arguments without a leading - are files for compare, hosts for matrix and the one
            // address for send. Anything else, a second address for send included, falls through
            // to the error.
            if (name.rfind("-", 0) != 0) {
                if (chosen == command::compare) {
                    (split ? opt.other_files : opt.files).push_back(name);
                    continue;
                }
                if (chosen == command::matrix) {
                    opt.hosts.push_back(name);
                    continue;
                }
                if (chosen == command::send && opt.send_to.empty()) {
                    opt.send_to = name;
                    continue;
                }
            }
            result.error = name.rfind("-", 0) == 0 ? "unknown option: " + name : "unexpected argument: " + name;
            return result;
        }
        // find_spec prefers a row of this command, so a row without its bit means that the name
        // belongs only to other commands.
        if (!(entry->commands & bit)) {
            result.error = name + ": not an option of " + word_of(chosen).called;
            return result;
        }
        // Tests whether a value was given, not whether it is empty, so "--quiet=" is refused as
        // well as "--quiet=1".
        if (entry->value.empty() && value) {
            result.error = name + ": takes no value";
            return result;
        }
        if (!entry->value.empty() && !value) {
            // A value that is itself one of our options means the value was left out.
            if (i + 1 == args.size() || (args[i + 1].rfind("--", 0) == 0 && find_spec(args[i + 1]))) {
                result.error = name + ": needs a value";
                return result;
            }
            // Moves i past the value, so that the loop does not read it again as an argument.
            value = args[++i];
        }
        if (const std::string error = entry->set(opt, value.value_or("")); !error.empty()) {
            result.error = name + ": " + error;
            return result;
        }
    }
    // A label is cleared by the --via that takes it, so one still here came after the last --via
    // or had none.
    if (!opt.next_name.empty() && result.error.empty())
        result.error = "--name " + opt.next_name + ": names the --via after it, and none follows";
    // Without --, files holds the baseline and the runs compared with it, hence two at least. With
    // --, the two sides are separate lists and one file in each is enough.
    if (opt.what == command::compare && !split && opt.files.size() < 2)
        result.error = "compare: needs a baseline and at least one other run";
    if (opt.what == command::compare && split && (opt.files.empty() || opt.other_files.empty()))
        result.error = "compare: needs runs on both sides of --";
    if (opt.what == command::matrix && result.error.empty())
        result.error = matrix_hosts_error(opt.hosts);
    if (opt.what == command::receive && (opt.listen_on.empty() || opt.accept_from.empty()))
        result.error = "receive: needs --on ADDR and --from ADDR";
    if (opt.what == command::send && opt.send_to.empty())
        result.error = "send: needs ADDR:PORT";
    return result;
}
