#pragma once

#include "sweep_parameter.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The command line, parsed strictly: every number whole and in range, every
// name known, every option one its command takes. A mistake is a message that
// names the option and the value. The table of options is the one source of
// the parsing and the usage text.

enum class output_form { table, csv, markdown };

enum class command { run, compare, check, matrix, receive, send, help, version };

struct options {
    command what = command::run;

    // How many rounds: a number, or auto (until the first comparison's interval is
    // within +-precision percent, or max_time seconds have passed).
    int rounds = 6; // the fewest that give an interval
    bool rounds_auto = false;
    double precision_percent = 3;
    double max_time_s = 300;
    int warmup = 1;
    double timeout_s = 0; // each pipeline's deadline; 0: from the check round
    bool check = true;

    // What to measure. Empty carriers: all built-in ones.
    std::vector<std::string> carriers;
    bool peers = true;
    std::vector<std::string> vias;
    std::vector<std::string> via_names; // one per --via: its --name, or "" for its command line
    std::string next_name;              // a --name waiting for its --via
    std::string remote;
    std::string ssh = "ssh";
    int pairs = 1;
    std::vector<sweep_request> sweeps; // each a parameter of its own

    // Where: processors for the writer and the reader (one: both there).
    std::vector<unsigned> cpus;
    bool pin = true;
    std::string file_dir;

    output_form form = output_form::table;
    std::string json_file;
    std::string svg_file;
    bool quiet = false;
    bool wait = true; // for another run on this machine to end

    // compare: the baseline first; with "--", the baseline's runs, then after
    // it the runs to set against them as one.
    std::vector<std::string> files;
    std::vector<std::string> other_files;
    // compare's regression gate: fail (status 3) where the other side is slower
    // than the baseline by more than this, in percent, with its whole interval;
    // 0: no gate. Only figures whose name holds gate_only, if given.
    double fail_if_slower_percent = 0;
    std::string gate_only;

    // matrix: the hosts, each an ssh destination; a cell's deadline is timeout_s.
    std::vector<std::string> hosts;

    // receive and send, what a host runs for one cell of a matrix.
    std::string listen_on;    // receive: the address to listen on
    std::string accept_from;  // receive: the only peer taken
    bool run_checker = false; // receive: the checker instead of pipedrain
    double accept_timeout_s = 60;
    std::string send_to;      // send: ADDR:PORT
};

// The commands an option belongs to.
enum : unsigned {
    FOR_RUN = 1,
    FOR_COMPARE = 2,
    FOR_CHECK = 4,
    FOR_MATRIX = 8,
    FOR_RECEIVE = 16,
    FOR_SEND = 32,
    FOR_ALL = 63
};

struct option_spec {
    std::string name;  // "--rounds"
    std::string value; // "N|auto"; empty for a flag
    std::string help;  // may run over several lines
    unsigned commands;
    // Set it from value (empty for a flag): "" or what is wrong with the value.
    std::function<std::string(options&, const std::string&)> set;
};

std::span<const option_spec> option_specs();

// The options, or the message for a usage error.
struct parsed {
    options opt;
    std::string error;
};
parsed parse_options(int argc, const char* const* argv);

std::string usage_text();

// The whole of text as a whole number from low to high, or a message.
std::optional<long long> parse_whole(const std::string& text, long long low, long long high, std::string& error);
