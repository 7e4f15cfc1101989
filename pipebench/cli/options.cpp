/*
 * Builds the one table of command-line options, in which each row joins a name and the commands
 * that take it to its help, its manual text and a setter that stores the value. A setter writes
 * into the options it is handed and returns an empty string, or the message that refuses the
 * value. Some rows are derived from other tables (carriers, sweep parameters, host file formats,
 * views), so that those stay the single source of their words. Setters run against shared state,
 * so the order on the command line can matter: --name labels the --via after it, and the later of
 * --cpus and --no-pin wins.
 */
#include "cli/options.h"

#include "cli/option_values.h"
#include "hosts/hostlink.h"
#include "hosts/inventory.h"
#include "measure/carriers.h"
#include "measure/sweeps.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <algorithm>

namespace {

using namespace option_values;

// A flag: sets one member of one part of the options.
template <typename Part, typename Field>
std::function<std::string(options&, const std::string&)> set_flag(Part options::*part, bool Field::*member, bool value)
{
    // Captures the two member pointers and the value by copy, so the setter holds no reference to
    // any options object and can live in the table for the whole program.
    return [part, member, value](options& o, const std::string&) {
        // The address of an inherited member has the base class's type, so Field may be a base of
        // Part. Deducing the two separately and casting to Field& lets one template serve flags
        // declared in either.
        static_cast<Field&>(o.*part).*member = value;
        return std::string();
    };
}


// The setter for options that are really commands, such as --help: it replaces the command held in
// o.what and ignores its value argument.
std::function<std::string(options&, const std::string&)> run_command(command c)
{
    return [c](options& o, const std::string&) {
        o.what = c;
        return std::string();
    };
}

// The words a shell offers for a value.
std::vector<std::string> rounds_words()
{
    // Only the fixed word is offered; a number of rounds is left to the user to type.
    return {"auto"};
}

// Reads the names from carrier_kinds(), so a carrier added there is offered here without another
// edit.
std::vector<std::string> carrier_words()
{
    std::vector<std::string> names;
    for (const carrier_kind& k : carrier_kinds())
        names.emplace_back(k.name);
    return names;
}

// --hosts' help and entry: the formats' own words, in the order tried.
std::string hosts_help()
{
    // Every format starts on a new line, because option_lines indents what follows a newline to
    // the help column. With two formats whose help is X and Y, the text is "the hosts in FILE too
    // (repeatable), as", then "X; or", then "Y".
    std::string help = "the hosts in FILE too (repeatable), as";
    bool first = true;
    for (const inventory_format& f : inventory_formats()) {
        help += std::string(first ? "" : "; or") + "\n" + f.help;
        first = false;
    }
    return help;
}

const char* hosts_manual()
{
    // The row keeps a plain const char*, so the text needs storage that outlasts this call. The
    // static string is built on the first call and stays put until the program ends, which keeps
    // the returned pointer valid.
    static const std::string manual = [] {
        // The newlines around .I FILE are part of the markup: a roff request is recognised only at
        // the start of a line, and its argument ends with that line.
        std::string text = "the hosts in\n.I FILE\nas well, after those before it, as ";
        bool first = true;
        for (const inventory_format& f : inventory_formats()) {
            text += (first ? "" : "; or as ") + std::string(f.manual);
            first = false;
        }
        return text + ". At most 4 MiB. Repeatable.";
    }();
    return manual.c_str();
}

// "also the pair at each value:", a parameter a line, as its row gives it.
std::string sweep_help()
{
    std::string help = "also the pair at each value:";
    // The closing colon marks the first turn: once an example has been appended the text ends with
    // that instead, and a comma goes before the next. Examples X and Y give "value:", "X,", "Y;"
    // on successive lines. An example that itself ended in a colon would lose the comma after it.
    for (const sweep_parameter_info& p : sweep_parameters())
        help += std::string(help.back() == ':' ? "" : ",") + "\n" + p.example;
    return help + ";\nrepeatable, one NAME each";
}

std::vector<std::string> sweep_words()
{
    std::vector<std::string> names;
    for (const sweep_parameter_info& p : sweep_parameters())
        names.push_back(std::string(p.axis.name) + "=");
    // The equals sign is part of the word, since the option takes NAME=LIST and the list has to
    // follow directly.
    return names;
}

// The entry of both rows of --rounds, a run's and a matrix's: one in the manual.
const char* const rounds_manual = R"(Counted rounds (default 6, the fewest that give a 95% interval).
.BR auto :
rounds until the 95% interval of what it watches is within
.BI \(+- P
percent of its median: the first comparison (the pair against the dd pair,
else the pair's drain time); with
.B \-\-baseline
every comparison with the baseline; under
.B \-\-fail\-if\-slower
the rows the gate judges, each done only once its interval lies wholly on one
side of the margin; in a matrix every cell.
Under auto every interval is a confidence sequence of the median, which holds
with 95% at every round at once, and so at whatever round the run stopped; it
has an end from 9 rounds.
The run also ends, saying so, once 12 rounds and half of
.B \-\-max\-time
show that the noise so far would need more than four times that, or once
.B \-\-max\-time
has passed.
An interval holds the median of the run's own rounds: this run's level, on
this machine, in these minutes, not the machine's level at another time.)";

// Shared by the run's and the matrix's rows, so both take the same range, 1 to 100000. The later
// --rounds wins whichever form it has: a number after auto clears the flag again.
std::string set_rounds(options& o, const std::string& v)
{
    round_rule& rule = o.rounds;
    rule.rounds_auto = v == "auto";
    // Under auto the count in rule.rounds is left as it was; rounds_auto is what tells the two
    // modes apart. Otherwise whole() writes the count only if it is in range, and its message
    // becomes the setter's.
    return rule.rounds_auto ? std::string() : whole(v, 1, 100000, rule.rounds);
}

// Assembles the rows in three steps: the written ones, one for each view that has an option, then
// the rest. The order is visible to users, since option_lines prints the help in table order.
std::vector<option_spec> make_specs()
{
    // A row gives name, value placeholder, help, command mask, setter and manual text, then
    // optional details for repetition and for completing the value. An empty placeholder goes with
    // options that take no value. An empty help text leaves a row usable but keeps it out of
    // option_lines, and out of nearest_option's suggestions unless its mask is FOR_ALL. That is
    // how --check still works without being listed.
    std::vector<option_spec> specs{
        {"--rounds", "N|auto",
            "counted rounds (default 6); auto: until the first comparison\nis known within --precision, or --max-time has passed",
            FOR_RUN, set_rounds, rounds_manual, false, value_kind::word, rounds_words},
        {"--rounds", "N|auto",
            "counted rounds (default 6); auto: until every cell is known\nwithin --precision, or --max-time has passed",
            FOR_MATRIX, set_rounds, rounds_manual, false, value_kind::word, rounds_words},
        {"--precision", "P", "for --rounds auto: +-P percent (default 3)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return decimal(v, 0.1, 100, o.rounds.precision_percent); },
            R"(For
.BR "\-\-rounds auto" :
the half width to reach, in percent (default 3).)"},
        {"--max-time", "S", "for --rounds auto: at most S seconds (default 300)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.rounds.max_time_s); },
            R"(For
.BR "\-\-rounds auto" :
at most
.I S
seconds of rounds (default 300).)"},
        {"--warmup", "N", "uncounted rounds first (default 1; the check is one)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return whole(v, 0, 1000, o.rounds.warmup); },
            R"(Uncounted rounds first (default 1; the check round is one of them).)"},
        {"--timeout", "S", "stop a pipeline after S seconds (default: ten times the slowest\npipeline so far, at least 60; 600 until one is timed)", FOR_RUN,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.rounds.timeout_s); },
            R"(Stop a pipeline still running after
.I S
seconds and mark its contender timed out; the run goes on.
By default ten times the slowest pipeline so far, at least 60 s, and 600 s
until one has been timed.)"},
        {"--no-check", "", "do not check each carrier's bytes first (--check: the default)", FOR_RUN | FOR_MATRIX,
            set_flag(&options::rounds, &rounds_options::check, false),
            R"(Do not check the carriers' bytes.
.B \-\-check
asks for the default.)"},
        // The default; kept for scripts that ask for it.
        {"--check", "", "", FOR_RUN | FOR_MATRIX,
            set_flag(&options::rounds, &rounds_options::check, true)},
        {"--cell-timeout", "S", "stop a cell after S seconds on both hosts (default: ten times\nthe slowest cell so far, at least 60; 600 until one is timed)", FOR_MATRIX,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.rounds.timeout_s); },
            R"(stop a cell on both hosts after
.I S
seconds, mark it
.B timeout
and go on (default: ten times the slowest cell so far, at least 60 s; 600 s
until one is timed).)"},
        {"--at-once", "N", "at most N cells at once, none sharing a host (default: as\nmany as share none, half the hosts; 1: each cell alone)", FOR_MATRIX,
            [](options& o, const std::string& v) { return whole(v, 1, 10000, o.matrix.at_once); },
            R"(at most
.I N
cells at once, none sharing a host (default: as many as share none, half the
hosts; 1: one cell at a time).)"},
        {"--no-link-ceiling", "", "leave out each cell's link ceiling (a slot of ceilings after each\nslot of cells)", FOR_MATRIX,
            set_flag(&options::matrix, &matrix_options::link_ceilings, false),
            R"(Leave out each cell's link ceiling.
The ceilings take a slot of their own after each slot of cells, which about
doubles a round; without them the grid has no share of the link and no
.B "link or pair:"
list.)"},
        {"--hosts", "FILE", hosts_help(), FOR_MATRIX,
            [](options& o, const std::string& v) {
                std::string error;
                // The labels are handed over by address, so each --hosts file is read with the
                // same o.hosts.labels, whereas the names come back as a result and are added below
                // only if the read succeeded.
                const auto listed = read_hosts_file(v, error, &o.hosts.labels);
                if (!listed)
                    return error;
                // Appended rather than assigned, so hosts named earlier and those of an earlier
                // --hosts stay in front, in the order given. Repeats are not dropped at this
                // point; that each host comes once is a rule matrix_hosts_error states.
                o.hosts.names.insert(o.hosts.names.end(), listed->begin(), listed->end());
                return std::string();
            },
            hosts_manual(), true},
        {"--ports", "LO-HI", "receivers listen on a port from LO to HI (default: any)", FOR_MATRIX | FOR_RECEIVE,
            [](options& o, const std::string& v) {
                const auto range = parse_port_range(v);
                if (!range)
                    return "not a range of ports LO-HI (1 to 65535, LO at most HI): " + v;
                // A matrix's for its receivers; receive's its own.
                o.matrix.ports = o.cell.ports = {range->first, range->second};
                return std::string();
            },
            R"(the receivers listen on the first free port from
.I LO
to
.I HI
(default: any the kernel gives), for a firewall between the hosts.)"},
        {"--carrier", "NAME", "one of the carriers below (repeatable; default all)", FOR_RUN,
            [](options& o, const std::string& v) {
                // The name is checked as soon as it is parsed, and the message lists the valid
                // ones through carrier_names(), so a mistyped carrier never gets into
                // o.run.carriers.
                if (!find_carrier(v))
                    return "unknown carrier (" + carrier_names() + "): " + v;
                // A carrier given twice is kept once, at the place of its first mention: pipe,
                // file, pipe leaves pipe, file. The repeat is accepted silently, unlike a repeated
                // --sweep parameter, which is an error.
                if (std::find(o.run.carriers.begin(), o.run.carriers.end(), v) == o.run.carriers.end())
                    o.run.carriers.push_back(v);
                return std::string();
            },
            R"(Measure this carrier (see CARRIERS).
Repeatable; default all.)", true, value_kind::word, carrier_words},
        {"--no-peers", "", "leave out the dd pair and the zero-copy pairs", FOR_RUN,
            set_flag(&options::run, &run_options::peers, false),
            R"(Leave out the dd pair and the zero-copy pairs.)"},
        {"--via", "COMMAND", "also pipefill | COMMAND | pipedrain (repeatable)", FOR_RUN,
            [](options& o, const std::string& v) {
                // vias and via_names are parallel lists: entry i of one belongs to entry i of the
                // other, so both must grow together. Without a preceding --name an empty string is
                // pushed, which keeps the indexes in step. For example --name gz --via "gzip -c"
                // --via cat gives the commands "gzip -c", "cat" and the names "gz", "".
                o.run.vias.push_back(v);
                o.run.via_names.push_back(o.run.next_name);
                // The label is used up by this --via. Left in place, it would also name the next
                // one.
                o.run.next_name.clear();
                return v.empty() ? std::string("empty") : std::string();
            },
            R"(Also measure the pair through
.IR COMMAND ,
run by
.BR "/bin/sh \-c" .
Repeatable.)", true},
        {"--pair", "NAME=DIR", "also the pipefill and pipedrain in DIR (a build folder or\nan install prefix), named NAME, measured as the pair (repeatable)", FOR_RUN,
            [](options& o, const std::string& v) {
                // Splits at the first equals sign, so the directory may contain more of them but
                // the name cannot: new=/opt/a=b is the name new and the directory /opt/a=b.
                const std::size_t eq = v.find('=');
                // Three shapes are refused: no equals sign at all, an empty name as in =/opt/a,
                // and an empty directory as in new=.
                if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
                    return "not NAME=DIR: " + v;
                o.run.other_pairs.emplace_back(v.substr(0, eq), v.substr(eq + 1));
                return std::string();
            },
            R"(Also the
.B pipefill
and
.B pipedrain
found in
.I DIR
(a build folder,
.IR DIR /pipefill/pipefill;
an install prefix,
.IR DIR /bin/pipefill;
or the folder that holds them), a contender named
.I NAME
checked and measured as the pair, in the same rounds: two builds of the
programs meet the same machine.
Repeatable.)", true},
        {"--baseline", "LABEL", "compare every other contender with the one labelled LABEL\n(a label or a --name; default: the pair through a pipe)", FOR_RUN,
            [](options& o, const std::string& v) { return non_empty(v, o.run.baseline); },
            R"(Hold every other contender to the one labelled
.I LABEL
(a label as the tables print it, a
.BR \-\-name ,
or a
.B \-\-pair
name): its ratio of times, round by round, by drain time where both have one,
else by wall time.
By default the carriers, commands and remote directions are held to the pair
through a pipe, and the pair to the dd and zero-copy pairs.)"},
        {"--name", "LABEL", "name the next --via so in every view, not by its command line", FOR_RUN,
            [](options& o, const std::string& v) { return non_empty(v, o.run.next_name); },
            R"(Call the
.B \-\-via
that follows
.I LABEL
in every view, instead of by its command line.)", true},
        {"--remote", "HOST", "also pipefill | ssh HOST pipedrain, and back", FOR_RUN,
            [](options& o, const std::string& v) {
                // ssh would take a leading - as one of its own options.
                if (v.empty() || v[0] == '-')
                    return "not a host name: " + v;
                // A single value, so a later --remote replaces an earlier one instead of adding a
                // second host. describe_run puts this text in its note when the version there
                // differs from this machine's.
                o.run.remote = v;
                return std::string();
            },
            R"(Also measure the pair across ssh to
.I HOST
and back.
.BR pipefill ,
.B pipedrain
and
.B pipebench
must be on the PATH there.)", false, value_kind::host},
        {"--ssh", "COMMAND", "how to reach HOST (default ssh)", FOR_RUN | FOR_MATRIX | FOR_INSTALL,
            [](options& o, const std::string& v) {
                // How to reach a host, for every command that does.
                o.hosts.ssh = v;
                // non_empty both stores the command for a run and refuses an empty one. The two
                // copies, in o.hosts and o.run, are set from the same text here and should be kept
                // equal by any other code that changes one.
                return non_empty(v, o.run.ssh);
            },
            R"(How to reach
.I HOST
(default
.BR ssh ),
for example
.BR "\-\-ssh 'ssh \-p 2222'" .)"},
        {"--pairs", "N", "also N pairs at once", FOR_RUN,
            [](options& o, const std::string& v) { return whole(v, 1, 256, o.run.pairs); },
            R"(Also measure
.I N
pairs at once.)"},
        {"--sweep", "NAME=LIST", sweep_help(), FOR_RUN,
            [](options& o, const std::string& v) {
                std::string error;
                const auto request = parse_sweep(v, error);
                if (!request)
                    return error;
                // Compares the parameter, not its values, so a second --sweep of the same
                // parameter is refused even with a different list. The list is therefore known to
                // hold at most one request for each parameter.
                for (const sweep_request& s : o.run.sweeps)
                    if (s.what == request->what)
                        return std::string(parameter_info(s.what).axis.name) + ": swept already: " + v;
                // Reached only when the request was parsed and its parameter is new, so a refused
                // --sweep leaves the earlier ones untouched.
                o.run.sweeps.push_back(*request);
                return std::string();
            },
            R"(Also run the pair at each value of one parameter (see SWEEPS:
the parameters, and the values each takes).
.I LIST
is a list,
.BR 4k,16k,64k ,
or a range that doubles from its first value to its last,
.BR 4k..1m ,
or one that steps by
.I S
from its first value to its last,
.BR 1..4:1 ;
values increase and are not repeated.
Repeatable, once for each parameter.
A sweep runs beside the other contenders:
.B \-\-carrier pipe \-\-no\-peers
for the sweep alone.)", true, value_kind::word, sweep_words},
        {"--cpus", "A[,B]", "writer on processor A, reader on B; --cpus A: both on A\n(default: the first two processors allowed)",
            FOR_RUN,
            [](options& o, const std::string& v) {
                std::string error;
                // The list is stored only if all of it was right, and then holds one or two
                // numbers: 2,5 puts the writer on 2 and the reader on 5, while 2 alone stands for
                // both sides.
                if (const auto cpus = parse_cpus(v, error)) {
                    o.run.cpus = *cpus;
                    // Naming processors turns pinning back on, so --no-pin --cpus 2,5 ends up
                    // pinned. Without this line the numbers would be stored next to a pin flag
                    // that is still off.
                    o.run.pin = true;
                }
                return error;
            },
            R"(The writer on processor
.IR A ,
the reader on
.IR B ;
with one number both on
.IR A .)"},
        {"--duet", "", "two contenders at once, each whole on one processor of --cpus A,B,\nexchanged in each round's second half; --cpus A: both on A", FOR_RUN,
            [](options& o, const std::string&) {
                // Sets a flag and looks at nothing else, so --duet may stand before or after the
                // --cpus it is used with.
                o.run.duet = true;
                return std::string();
            },
            R"(Run the contenders two at once, the baseline with the first held to
it, each whole (writer, carrier, reader) on one of the two processors of
.BR "\-\-cpus A,B" ;
in each round's second half the two again, the processors exchanged.
With
.B "\-\-cpus A"
both share processor
.IR A .
What else the machine does then falls on both alike, and their ratio
cancels it; each round's value is the geometric mean of its two halves.
The one that ends first runs again, uncounted, until the other ends, so
that each is timed in the same company throughout.)"},
        {"--abba", "", "each contender twice a round, the second time in the reverse order", FOR_RUN,
            [](options& o, const std::string&) {
                // Kept with the rounds' settings rather than the run's, since it changes the order
                // within a round and not which contenders take part.
                o.rounds.mirrored = true;
                return std::string();
            },
            R"(Run each round twice over, the second time in the reverse order
(A B B A), so that a drift straight through the round falls on every
contender alike; each round's value is the geometric mean of its two.)"},
        {"--no-pin", "", "let the scheduler place both sides", FOR_RUN,
            [](options& o, const std::string&) {
                // Undoes --cpus completely, the flag and the numbers: --cpus 2,5 --no-pin leaves
                // pin false and the list empty. Clearing both keeps the options from holding
                // processors that pinning no longer applies to.
                o.run.pin = false;
                o.run.cpus.clear();
                return std::string();
            },
            R"(Let the scheduler place both sides.)"},
        {"--file-dir", "DIR", "where the file carrier writes (default /dev/shm or $TMPDIR)", FOR_RUN,
            [](options& o, const std::string& v) { return non_empty(v, o.run.file_dir); },
            R"(Where the file carrier writes (default
.I /dev/shm
where it is a tmpfs, else
.B $TMPDIR
or
.IR /tmp ).
A run that would not fit skips the file carrier and says so.)", false, value_kind::dir},
    };
    // Each view: a form on standard output instead of the table, or a file.
    for (const view_form& f : view_forms()) {
        // A form with an empty option name cannot be asked for on the command line, so it gets no
        // row.
        if (f.option[0] == '\0')
            continue;
        // Forms marked runs_only go to run and matrix alone; the others are offered to compare and
        // history as well.
        const unsigned commands = f.runs_only ? FOR_RUN | FOR_MATRIX : FOR_RUN | FOR_MATRIX | FOR_COMPARE | FOR_HISTORY;
        if (!f.to_file) {
            // The setter captures the address of the entry in view_forms(), which is also the
            // form's identity in the comparisons below. The loop variable must therefore stay a
            // reference: a copy would leave the pointer dangling and equal to no other. Since the
            // test refuses only a different form, giving the same option twice is harmless.
            specs.push_back({f.option, "", f.help, commands, [form = &f](options& o, const std::string&) {
                                 // One form on standard output: a second is a mistake, not a choice.
                                 if (o.out.form != &default_form() && o.out.form != form)
                                     return std::string("not with ") + o.out.form->option + ": one form on standard output";
                                 o.out.form = form;
                                 return std::string();
                             }, f.manual});
            continue;
        }
        // view_files holds at most one entry for each form. Repeating an option finds its entry by
        // address and changes the path, so the last file named is the one kept, while options of
        // different forms add up and may all be given together.
        specs.push_back({f.option, "FILE", f.help, commands, [form = &f](options& o, const std::string& v) {
                             for (view_file& file : o.out.view_files)
                                 if (file.form == form)
                                     return non_empty(v, file.path);
                             // The form goes in with the path because later steps need its
                             // properties: end_run, for one, drops the files of whole_runs_only
                             // forms when the run was interrupted.
                             o.out.view_files.push_back({form, v});
                             return v.empty() ? std::string("empty") : std::string();
                         }, f.manual, false, value_kind::file});
    }
    // Added after the loop so that these rows follow the views in the help.
    specs.insert(specs.end(), {
        {"--machine", "NAME", "the machine's name in the record (default its host name)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) {
                // It names the machine's series and its saved files: one line of print.
                if (std::any_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
                    return std::string("not a name: a control character");
                // The limit counts bytes, not characters, so a UTF-8 name of two-byte letters may
                // have 32 of them. Testing the length first means an overlong name never reaches
                // machine_name. An empty one is refused by non_empty; drive() takes an empty
                // machine_name to mean that the host's own name stays.
                return v.size() > 64 ? std::string("longer than 64 bytes") : non_empty(v, o.out.machine_name);
            },
            R"(The machine's name in the record (default its host name): a machine's runs
are one series for
.BR history ,
and a new name begins another.)"},
        {"--save", "DIR", "also save the record into the store DIR (default $PIPEBENCH_SAVE)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return non_empty(v, o.out.save_dir); },
            R"(Also save the record, as
.B \-\-json
writes it, into the directory
.I DIR
(default
.BR $PIPEBENCH_SAVE ,
where set), under a name of its own:
.IR DATE \- MACHINE \- RANDOM .json,
the machine's name as
.B \-\-machine
gives it.
It is written whole beside that name, then put in place only where no file
has it (else another random part is tried), so that many runs, and many
machines sharing
.IR DIR ,
save at once and none replaces another's.
A record that cannot be saved is said, and the run exits 1.)", false, value_kind::dir},
    });
    // Several names below occur twice in the table with different meanings: --from stores
    // accept_from for receive but send_from for send, and receive has its own --check and
    // --timeout beside those of a run. find_spec chooses by command mask and takes the first row
    // that matches, so the masks of rows that share a name must not overlap, or the later one
    // could not be reached for the shared command.
    specs.insert(specs.end(), {
        {"--fail-if-slower", "P%", "exit 3 where a time or throughput is slower than the\nbaseline by more than P%, with its whole 95% interval", FOR_RUN | FOR_COMPARE | FOR_HISTORY,
            [](options& o, const std::string& v) {
                // One trailing percent sign is optional, so 5 and 5% both give 5. Only one is
                // removed: 5%% leaves 5%, which decimal refuses. The empty test has to come first,
                // because back() on an empty string is undefined.
                const std::string number = !v.empty() && v.back() == '%' ? v.substr(0, v.size() - 1) : v;
                const std::string error = decimal(number, 0.1, 1000, o.gate.fail_if_slower_percent);
                // decimal saw the number without its percent sign, so its message quotes that. The
                // tail after the last colon and space is replaced by what the user typed: for x%
                // the message "not a number: x" becomes "not a number: x%". This relies on
                // decimal's messages ending in a colon, a space and the text.
                return error.empty() ? error : error.substr(0, error.rfind(": ") + 2) + v;
            },
            R"(For a run: exit 3 where a contender's time, measured in each round against the
baseline's
.RB ( \-\-baseline ),
is longer by more than
.IR P %
with its whole 95% interval, with a line on standard error for each.
For
.BR compare :
the same of a time or throughput of the other side against the baseline's
runs.
For
.BR history :
the latest level of each series of a time or throughput against the level
before its last change point.
A contender whose interval holds the margin of
.IR P %,
whichever side its median is on, is called inconclusive and does not fail
(of
.BR compare ,
a figure slower but whose interval reaches inside it); one with no interval
is not judged; a contender is within only with its whole interval under the
margin.
Under
.B \-\-baseline
of a
.B \-\-via
filter the gate judges the other filters, not the pair or the carriers
beside them.
The gate's lines end with what a pass is worth: the contenders it judged or
how many it could not judge, and the least slowdown its intervals would have
caught.)"},
        {"--only", "PATTERN", "the gate judges only figures (a run: contenders) whose\nname holds PATTERN", FOR_RUN | FOR_COMPARE | FOR_HISTORY,
            [](options& o, const std::string& v) { return non_empty(v, o.gate.only); },
            R"(The gate judges only the contenders (a run) or the figures
.RB ( compare ,
.BR history )
whose name holds
.IR PATTERN ;
with
.B \-\-fail\-if\-slower
only, and a pattern that holds no time or throughput is a mistake (status 2).)"},
        {"--fail-if-unjudged", "", "exit 3 too where the gate could not judge a figure", FOR_RUN | FOR_COMPARE | FOR_HISTORY,
            set_flag(&options::gate, &gate_options::fail_if_unjudged, true),
            R"(With
.BR \-\-fail\-if\-slower :
exit 3 too where the gate could not judge a contender or figure, or (of a run)
left a contender inconclusive.)"},
        {"--no-wait", "", "do not wait for another run on this machine to end", FOR_RUN | FOR_MATRIX,
            set_flag(&options::rounds, &rounds_options::wait, false),
            R"(Do not wait for another run measuring on this machine to end; the run notes
that it shared the machine, and with whom.
A matrix waits as a run does, for it measures from this machine.)"},
        {"--lock-timeout", "S", "wait at most S seconds for another run to end (default 1800)", FOR_RUN | FOR_MATRIX,
            [](options& o, const std::string& v) { return decimal(v, 0, 86400 * 7, o.rounds.lock_timeout_s); },
            R"(Wait at most
.I S
seconds for another run to end (default 1800), then fail with status 1,
naming it.)"},
        {"--quiet", "", "no progress on standard error", FOR_RUN | FOR_MATRIX,
            set_flag(&options::rounds, &rounds_options::quiet, true),
            R"(No progress on standard error.
Without it, on a terminal, the progress is one line drawn over in place: the
stage, the contender, the rate its readers read at (their bytes read, from
.IR /proc/PID/io ,
sampled four times a second), the precision reached under
.BR "\-\-rounds auto" ,
and the time left from the rounds so far; elsewhere a plain line a stage.
A run that will take more than five minutes says so before its first counted
round.)"},
        {"--verbose", "", "the table tells the noise of each figure, not in a few lines", FOR_RUN | FOR_MATRIX,
            set_flag(&options::out, &output_options::verbose, true),
            R"(The table, Markdown and the page say the noise of each figure (a wide interval,
a round far from the others, a drift); without it, a few lines count them.
The JSON's
.B noise
always holds each.)"},
        {"--prefix", "DIR", "where on each host: DIR/bin and DIR/libexec/pipefill\n(default /usr/local, on the PATH ssh gives; as root)", FOR_INSTALL,
            [](options& o, const std::string& v) {
                // The prefix applies on each host, where a relative path would depend on the
                // directory the remote command happens to start in.
                if (v.empty() || v[0] != '/')
                    return "not an absolute path: " + v;
                o.install.prefix = v;
                return std::string();
            }, nullptr, false, value_kind::dir},
        {"--on", "ADDR", "listen on ADDR, an address of this host", FOR_RECEIVE,
            [](options& o, const std::string& v) { return numeric_address(v, o.cell.listen_on); }},
        {"--peer", "ADDR", "take a connection only from ADDR", FOR_RECEIVE,
            [](options& o, const std::string& v) { return numeric_address(v, o.cell.accept_from); }},
        // receive's old names, still taken from a matrix of another version:
        // --from is send's own address, --check and --timeout the run's.
        {"--from", "ADDR", "", FOR_RECEIVE,
            [](options& o, const std::string& v) { return numeric_address(v, o.cell.accept_from); }},
        {"--check", "", "", FOR_RECEIVE,
            set_flag(&options::cell, &cell_options::run_checker, true)},
        {"--timeout", "S", "", FOR_RECEIVE,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.cell.accept_timeout_s); }},
        {"--from", "ADDR", "connect from ADDR, an address of this host", FOR_SEND,
            [](options& o, const std::string& v) { return numeric_address(v, o.cell.send_from); },
            R"(connect from
.IR ADDR ,
an address of this host.)"},
        {"--tcp-info", "", "after the stream, a line of what TCP said of the connection", FOR_RECEIVE | FOR_SEND,
            set_flag(&options::cell, &cell_options::tcp_info, true),
            R"(end with a line of what TCP said of the connection (above).)"},
        {"--checker", "", "check the bytes instead of timing them", FOR_RECEIVE,
            set_flag(&options::cell, &cell_options::run_checker, true)},
        {"--link-ceiling", "", "the link's ceiling: the block stream memory to memory in the largest pieces the kernel "
                               "takes (splice), instead of pipefill's writes and pipedrain's reads", FOR_RECEIVE | FOR_SEND,
            set_flag(&options::cell, &cell_options::link_ceiling, true),
            R"(the link's ceiling instead of the pair: the block stream memory to memory in
the largest pieces the kernel takes, the sender through
.BR vmsplice (2)
into a pipe at pipe-max-size and
.BR splice (2)
to the connection, the receiver by
.BR splice (2)
from it to
.IR /dev/null ,
its report line as pipedrain's.)"},
        {"--accept-timeout", "S", "end if no connection came within S seconds (default 60)", FOR_RECEIVE,
            [](options& o, const std::string& v) { return decimal(v, 1, 86400, o.cell.accept_timeout_s); }},
        {"--help", "", "", FOR_ALL,
            run_command(command::help),
            R"(Print the usage: the commands, and the options each takes.)"},
        {"-h", "", "", FOR_ALL,
            run_command(command::help),
            R"(Print the usage: the commands, and the options each takes.)"},
        {"--version", "", "", FOR_ALL,
            run_command(command::version),
            R"(Print the version.)"},
    });
    return specs;
}

} // namespace

// Hands out a view of the table, not a copy. find_spec returns pointers into it, so the rows must
// neither move nor change once this has been called.
std::span<const option_spec> option_specs()
{
    // Built on the first call, and by one thread only even if several arrive together, as the
    // language guarantees for a local static. Being const and static, it keeps the span and
    // pointers to its rows valid until the program's statics are destroyed.
    static const std::vector<option_spec> specs = make_specs();
    return specs;
}
