#pragma once

#include "model/quantities.h"
#include "model/sweep_parameter.h"

#include <cstddef>
#include <string>
#include <vector>

// The run record: the one thing a run produces and everything a view prints,
// every counted round's value included. It knows nothing of how it is
// measured, summarised or shown.

struct machine_info {
    std::string processor;
    long processors = 0;
    std::string kernel;
    long pipe_max_size = 0;
    int autogroup = -1; // the scheduler's per-session groups: 1 on, 0 off, -1 unknown
    std::string name;   // the host name, or --machine's: whose series a run belongs to
};

// A contender as the record names it. Its figures and comparisons point at it by
// index; the names a person reads are made from it in figure_name.
struct contender_info {
    std::string label{};         // "FIFO", "pipefill | pipedrain"
    std::string baseline_name{}; // as a comparison's baseline: "the pipe", "the dd pair"
    std::string writer_name{};   // names its writer's own figures ("pipefill: CPU per GB"); "": "LABEL: writer ..."
    std::string reader_name{};
    bool yardstick = false;    // a ceiling to measure against, not an instrument
    // In the run by default beside the contenders the user named (the pair
    // through the pipe beside --via filters under --baseline): no gate judges it.
    bool beside = false;
};

inline constexpr std::size_t NO_CONTENDER = static_cast<std::size_t>(-1);

// One measured quantity, a value per counted round.
struct figure {
    std::size_t contender = NO_CONTENDER;
    quantity what = quantity::unknown;
    role who = role::whole;
    std::string name; // figure_name of the three, or as read back
    std::string unit;
    std::vector<double> values;
};

// "FIFO: drain time", "pipefill: CPU per GB", "dd pair: writer CPU per GB".
std::string figure_name(const contender_info& c, quantity q, role who);

// A per-round ratio of subject's time to baseline's time, both measured in the
// same round.
struct comparison_series {
    std::size_t subject = NO_CONTENDER;
    std::size_t baseline = NO_CONTENDER;
    quantity basis = quantity::unknown; // the time compared
    std::string subject_name;  // the subject's label
    std::string baseline_name; // the baseline's baseline_name
    std::vector<double> values;
};

// How a carrier's check ended: each a state of its own, so that a check that
// passed its deadline or could not run is not called a stream that differed.
enum class check_outcome { exact, not_exact, timed_out, failed };

// What the checker found a contender's carrier delivered.
struct carrier_check {
    std::size_t contender = NO_CONTENDER;
    std::string carrier;
    std::string verdict;
    check_outcome outcome = check_outcome::not_exact;
    bool exact() const { return outcome == check_outcome::exact; }
};

// "ok, exact", "not exact", "timeout", "failed": as the record's JSON says it.
const char* check_outcome_word(check_outcome o);

// A contender that is a point of a --sweep: the parameter and its value there.
struct sweep_point {
    std::size_t contender = NO_CONTENDER;
    sweep_parameter what = sweep_parameter::pipe_size;
    long long value = 0; // pipe-size: the bytes the kernel gives the pipe; pairs: how many
};

// A contender that stopped: from then on it is left out of the rounds.
struct contender_failure {
    std::size_t contender = NO_CONTENDER;
    std::string message; // "LABEL: WHEN: WHY"
    bool timed_out = false; // it was stopped at its deadline
};

// A host of a matrix, as its preflight found it.
enum class host_state { ok, unreachable, not_installed, bad_answer };

struct host_info {
    std::string name;    // the ssh destination, as given, or the name a hosts file gave it
    std::string destination; // the ssh destination where name is a hosts file's name for it; "": name
    const std::string& ssh_destination() const { return destination.empty() ? name : destination; }
    std::string address; // where the others reach it: the address its sshd answered on
    machine_info machine;
    std::string version;
    // Its network stack: the running kernel's boot id and its network
    // namespace. Two names of one host share it; namespaces of one machine do not.
    std::string network_stack;
    double clock_offset_s = 0; // its clock less ours, to within the answer's trip; not used for timing
    host_state state = host_state::ok;
    std::string why; // what the preflight was told, when not ok
};

// One ordered pair of hosts of a matrix: from's pipefill to to's pipedrain.
enum class cell_state { ok, failed, timeout, unreachable, not_installed, bad_answer, not_exact, not_measured };

struct matrix_cell {
    std::size_t from = 0; // indices into the hosts
    std::size_t to = 0;
    std::size_t contender = NO_CONTENDER; // none where a host could not take part
    // The link's ceiling over the same path: the stream memory to memory in the
    // largest pieces the kernel takes, in the same rounds.
    std::size_t link_ceiling = NO_CONTENDER;
};

// A matrix's cell measured also alone, in a slot of its own, beside its
// measure at once with others: contenders of the same link.
struct alone_cell {
    std::size_t at_once = NO_CONTENDER; // the cell's contender
    std::size_t alone = NO_CONTENDER;
};

// What TCP said of a cell's connection at the end of its passes, the median
// over them (-1: not said).
struct cell_tcp {
    std::size_t contender = NO_CONTENDER;
    int passes = 0;
    double rtt_before_ms = -1; // the handshake's round trip, before the stream
    double rtt_ms = -1;        // the sender's smoothed round trip at the stream's end
    double retransmits = -1;   // segments sent again, a pass
    double segments = -1;      // data segments sent, a pass
    double cwnd = -1;          // the sender's congestion window, segments
    double mss = -1;
    double sender_buffer = -1; // bytes
    double receiver_buffer = -1;
    double window_limited = -1; // the share of the sender's busy time held back by the receive window or the send buffer
    std::string congestion;     // the sender's congestion control
};

// What a record is the record of: its views, its readings and its JSON follow.
enum class record_kind { run, sweep, matrix, compare };

// "run", "sweep", "matrix", "compare": as the record's JSON says it.
const char* record_kind_word(record_kind k);

struct run_record {
    record_kind kind = record_kind::run;
    machine_info machine;
    std::string version;        // pipebench, and the pipefill and pipedrain it ran: one package
    std::string remote_version; // of the package on --remote's host, if any
    std::string date;           // UTC, ISO 8601
    std::vector<std::string> command_line;
    std::string placement;
    int processors_used = 2; // by each pipeline: 0 not pinned, 1 both sides on one, 2 one each
    bool rounds_auto = false;
    std::size_t baseline_contender = 0; // the contender the others are held to
    double gate_percent = 0;   // --fail-if-slower: the margin the gate judges; 0: no gate
    std::string gate_only;     // --only: the gate judges only contenders whose label holds it
    int warmup = 0;
    int rounds = 0;
    std::string ended_by;
    // The signal that stopped the run ("SIGINT", "SIGTERM"); "": none. Its
    // rounds are cut where someone chose: what it measured is no level.
    std::string interrupted_by;
    std::vector<contender_info> contenders;
    std::vector<sweep_point> sweep_points; // in the order of the plan
    std::vector<figure> figures;
    std::vector<comparison_series> comparisons;
    std::vector<carrier_check> checks;
    std::vector<contender_failure> failures;
    std::vector<std::string> notes;
    // A matrix: its hosts and every ordered pair of them.
    std::vector<host_info> hosts;
    std::vector<matrix_cell> cells;
    int cells_at_once = 1; // the most cells one slot ran at once
    std::vector<alone_cell> alone_cells;
    std::vector<cell_tcp> tcp;

    // Add one round's value to a contender's figure, making it if it is new.
    void add(std::size_t contender, quantity q, role who, double value);
    void add_ratio(std::size_t subject, std::size_t baseline, quantity basis, double value);
    void fail(std::size_t contender, const std::string& when, const std::string& why, bool timed_out = false);
    const figure* find(const std::string& name) const;
    const figure* find(std::size_t contender, quantity q, role who = role::whole) const;
    bool failed(std::size_t contender) const;
    bool exact(std::size_t contender) const; // no check of it found it other than exact
    const sweep_point* point_of(std::size_t contender) const; // nullptr: not a point of a sweep
};

// What went wrong, a line each: a contender that failed, a carrier that was
// not exact, a run that counted no round. None: the run succeeded.
std::vector<std::string> failure_lines(const run_record& record);

// One run, whatever its file's name or date: the same figures with the same
// values a round (a copy of a record, or one saved twice); records that
// measured nothing are one only with one date.
bool measured_alike(const run_record& a, const run_record& b);

// "ok", "failed", "timeout", "unreachable", "not installed", "not exact".
const char* cell_state_word(cell_state s);
const char* host_state_word(host_state s);

// "a -> b", a cell's label.
std::string cell_label(const std::string& from, const std::string& to);
