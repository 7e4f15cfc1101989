#pragma once

#include "measure/lock.h"
#include "measure/plan.h"
#include "measure/rounds.h"
#include "views/forms.h"

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The command line, parsed strictly: every number whole and in range, every
// name known, every option one its command takes. A mistake is a message that
// names the option and the value. The table of options is the one source of
// the parsing, the usage text, the completion and the manual's OPTIONS.

// completion stays the last: FOR_ALL counts up to it.
enum class command { run, compare, check, matrix, receive, send, install, history, help, version, completion };

// A file view asked for, and where it goes.
struct view_file {
    const view_form* form;
    std::string path;
};

// Each command's options are its own part; a part two commands take is one
// struct they share. The option table sets them all, each row its part.

// Where the views go: run, matrix and compare.
struct output_options {
    const view_form* form = &default_form(); // on standard output
    std::vector<view_file> view_files;       // --json FILE, --svg FILE ...
    std::string machine_name; // --machine: the name the record gives this machine; "": its host name
    std::string save_dir;     // --save, else PIPEBENCH_SAVE: the store the record is saved into
    bool verbose = false; // the noise of each figure, not only its brief
};

// How a run or a matrix measures: its rounds, its progress and this
// machine's lock.
struct rounds_options : round_rule {
    bool quiet = false;
    bool wait = true; // for another run on this machine to end
    double lock_timeout_s = LOCK_TIMEOUT_S;
};

// The run's own: what it plans.
struct run_options : plan_request {
    std::string next_name; // a --name waiting for its --via
    std::string file_dir;
};

// The regression gate of a run or of compare: fail (status 3) where a side is
// slower than the baseline by more than this, in percent, with its whole
// interval; 0: no gate. Only figures whose name holds only, if given.
struct gate_options {
    double fail_if_slower_percent = 0;
    std::string only;
    bool fail_if_unjudged = false; // a gate that could not judge a figure fails too
};

// compare: the baseline first; with "--", the baseline's runs, then after it
// the runs to set against them as one.
struct compare_options {
    std::vector<std::string> files;
    std::vector<std::string> other_files;
    bool split = false; // "--" seen
};

// The ports a receiver listens on, for firewalls; 0: any the kernel gives.
struct port_range {
    unsigned low = 0;
    unsigned high = 0;
};

// The hosts of a matrix or of install, each an ssh destination.
struct hosts_options {
    std::vector<std::string> names;
    // An inventory's names for the destinations it gives (admin@192.0.2.1: alpha).
    std::map<std::string, std::string> labels;
    std::string ssh = "ssh";
};

// matrix: its cells; a cell's deadline is the rounds' timeout_s.
struct matrix_options {
    int at_once = 0; // the most cells at once; 0: as many as share no host
    port_range ports;
    bool link_ceilings = true; // each cell's link ceiling beside it
};

// receive and send, what a host runs for one cell of a matrix.
struct cell_options {
    std::string listen_on;    // receive: the address to listen on
    std::string accept_from;  // receive: the only peer taken
    bool run_checker = false; // receive: the checker instead of pipedrain
    double accept_timeout_s = 60;
    port_range ports;         // receive
    std::string send_to;      // send: ADDR:PORT
    std::string send_from;    // send: the address to connect from ("": the kernel's choice)
    bool tcp_info = false;    // receive and send: end with a line of what TCP said
    bool link_ceiling = false; // receive and send: link_drain and link_fill instead of the pair
};

// install: where on each host.
struct install_options {
    std::string prefix = "/usr/local";
};

// The command line: which command, and each part of the options.
struct options {
    command what = command::run;
    output_options out;      // run, matrix, compare
    rounds_options rounds;   // run, matrix
    run_options run;         // run
    gate_options gate;       // run, compare
    compare_options compare; // compare
    hosts_options hosts;     // matrix, install
    matrix_options matrix;   // matrix
    cell_options cell;       // receive, send
    install_options install; // install
};

// The commands an option belongs to: a bit each, by its place among the
// commands, so that a command added is one the options can name.
constexpr unsigned for_command(command c)
{
    return 1u << static_cast<unsigned>(c);
}
inline constexpr unsigned FOR_RUN = for_command(command::run);
inline constexpr unsigned FOR_COMPARE = for_command(command::compare);
inline constexpr unsigned FOR_CHECK = for_command(command::check);
inline constexpr unsigned FOR_MATRIX = for_command(command::matrix);
inline constexpr unsigned FOR_RECEIVE = for_command(command::receive);
inline constexpr unsigned FOR_SEND = for_command(command::send);
inline constexpr unsigned FOR_INSTALL = for_command(command::install);
inline constexpr unsigned FOR_HISTORY = for_command(command::history);
// Every command: completion is the last of them.
inline constexpr unsigned FOR_ALL = (for_command(command::completion) << 1) - 1;

// What a shell completes a value with: nothing (a number, a label), a file,
// a directory, a host, one of the words the entry lists, or a saved run (a
// .json file).
enum class value_kind { text, file, dir, host, word, record };

struct option_spec {
    std::string name;  // "--rounds"
    std::string value; // "N|auto"; empty for a flag
    std::string help;  // may run over several lines
    unsigned commands;
    // Set it from value (empty for a flag): "" or what is wrong with the value.
    std::function<std::string(options&, const std::string&)> set;
    // Its entry in pipebench(1), as roff; nullptr: the help, made a sentence.
    // Where it is not the run's, the manual says whose it is before it.
    const char* manual = nullptr;
    bool repeatable = false; // given again, it adds; else an option with a value is given once
    value_kind kind = value_kind::text;
    std::vector<std::string> (*words)() = nullptr; // for value_kind::word: the values it takes
};

std::span<const option_spec> option_specs();

// The entry named name that the commands (FOR_...) take, else the first so
// named (to say it is not theirs), else nullptr.
const option_spec* find_spec(const std::string& name, unsigned commands = FOR_ALL);

// The option the commands take nearest to a mistyped name, by the edits that
// make one of the other (a letter added, dropped, changed, or two swapped), or
// the one option it begins; "" where none is near enough to be meant.
std::string nearest_option(const std::string& name, unsigned commands);

// Of words, the nearest to word by the same rule; "" where none is near.
std::string nearest_word(const std::string& word, const std::vector<std::string>& words);

// "  --rounds N|auto   counted rounds..." for each option the commands take,
// continuation lines aligned.
std::string option_lines(unsigned commands);
std::string option_lines(unsigned commands, std::span<const option_spec> specs);

