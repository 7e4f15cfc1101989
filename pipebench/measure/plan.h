#pragma once

#include "measure/carriers.h"
#include "measure/programs.h"
#include "model/record.h"
#include "model/sweep_parameter.h"

#include <optional>
#include <utility>
#include <string>
#include <vector>

// The plan: every contender of this run (the pair, its peers, each carrier, each
// --via, each remote direction, the pairs at once), where each side runs, what
// each round records of it and which contenders are compared. After the plan
// nothing tells contenders apart by their labels.

// What the run is asked to measure, as the command line said it.
struct plan_request {
    std::vector<std::string> carriers; // empty: all built-in ones
    bool peers = true;
    std::vector<std::string> vias;
    std::vector<std::string> via_names; // one per --via: its --name, or "" for its command line
    std::string remote;
    std::string ssh = "ssh";
    int pairs = 1;
    std::vector<sweep_request> sweeps; // each a parameter of its own
    // Processors for the writer and the reader (one: both there).
    std::vector<unsigned> cpus;
    bool pin = true;
    // --pair NAME=DIR: another build of the pair, from DIR, as a contender named NAME.
    std::vector<std::pair<std::string, std::string>> other_pairs;
    // --baseline LABEL: the contender every other is compared with; "": as the plan has it.
    std::string baseline;
    // --duet: two contenders at once, each whole on one processor of cpus,
    // so that what else the machine does falls on both alike.
    bool duet = false;
};

// One side of a pipeline: a program and the processor it is pinned to ("-": none).
struct side {
    std::vector<std::string> argv;
    std::string cpu = "-";
};

// A figure a contender records every counted round.
struct figure_spec {
    quantity what;
    role who = role::whole;
};

struct contender {
    contender_info id{};
    carrier through{};
    std::vector<side> writers{}; // one per copy run at once
    std::vector<side> readers{};
    std::vector<side> checkers{}; // empty: its stream is not the block stream
    bool has_report = true;      // the reader prints pipedrain's report line
    bool counts_bytes = true;    // the reader's reads are the stream's bytes: every round is verified
    std::string writer_word = "the writer"; // in a failure: "ssh exited 1"
    std::vector<figure_spec> figures{};
    // A reader that is ssh to a host: the log-in inside its life, as the
    // host's probe took it; -1 none.
    double untimed_login_s = -1;
    bool reader_logs_in = false; // its reader is ssh to --remote's host: the probe gives untimed_login_s
};

// Each round, subject's basis over baseline's, both from that round.
struct comparison_plan {
    std::size_t subject;
    std::size_t baseline;
    quantity basis;
};

struct plan {
    record_kind kind = record_kind::run; // a sweep or a matrix plans its own
    std::vector<contender> contenders; // the first is the pair through a pipe
    std::vector<comparison_plan> comparisons;
    std::vector<sweep_point> sweep_points; // the contenders that are points of a --sweep
    std::string placement;
    int processors_used = 2; // by each pipeline: 0 not pinned, 1 both sides on one, 2 one each
    std::string remote_version;
    std::vector<std::string> notes;
    // --rounds auto: until each contender is known within the precision, not
    // only the first comparison (a matrix's cells).
    bool each_contender_precise = false;
    std::size_t baseline = 0; // the contender the others are held to: the pair, or --baseline's
    bool baseline_asked = false; // by --baseline: auto then watches every comparison with it
    // Contenders that share nothing run at once, a slot at a time, the slots'
    // order rotated from round to round; empty: each contender a slot alone.
    std::vector<std::vector<std::size_t>> slots;
    // --duet: each contender again, on the other processor; the rounds run
    // each slot a second time so, exchanging the two processors. Empty otherwise.
    std::vector<contender> exchanged;
};

// The plan's slots, or each contender alone.
std::vector<std::vector<std::size_t>> slots_of(const plan& p);

// A failure is a value until main turns it into a message and a status.
struct problem {
    enum class kind { usage, failure } what;
    std::string message;
};

struct plan_result {
    plan p;
    std::optional<problem> error;
};

// Where make_plan put the two sides of a pipeline, for the contenders made
// beside it.
struct placing {
    std::vector<unsigned> allowed; // the processors this process may use
    std::string writer_cpu = "-";  // "-": not pinned
    std::string reader_cpu = "-";
    bool own_pairs = false;        // pairs at once may take processors of their own: pinned, no --cpus
};

// n pairs at once through pipes: each pair on processors of its own where
// there are enough, else all on the placement of the others; note says which.
contender pairs_at_once(
    int n, const std::string& label, const helpers& programs, const carrier& pipe, const placing& where, std::string& note);

// "0-3,6" for {0, 1, 2, 3, 6}.
std::string processor_list(const std::vector<unsigned>& cpus);

// A contender's names from its label: "FIFO", as a baseline "the FIFO".
contender_info named_contender(const std::string& label);

// A label not yet taken: label, else "label #2" and on.
std::string unique_label(const plan& p, const std::string& label);

// The contenders as the record names them.
std::vector<contender_info> contender_infos(const plan& p);
