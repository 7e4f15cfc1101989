#pragma once

#include <string>
#include <vector>

// The run record: the one thing a run produces and everything a view prints,
// every counted round's value included. --json writes it, compare reads it back.

struct machine_info {
    std::string processor;
    long processors = 0;
    std::string kernel;
    long pipe_max_size = 0;
};

// One measured quantity, a value per counted round.
struct figure {
    std::string name;
    std::string unit;
    std::vector<double> values;
};

// A per-round ratio of subject's time to baseline's time.
struct comparison_series {
    std::string subject;
    std::string baseline;
    std::vector<double> values;
};

// What the checker found a carrier delivered.
struct carrier_check {
    std::string carrier;
    std::string verdict;
    bool exact = false;
};

struct run_record {
    machine_info machine;
    std::string version;        // pipebench, and the pipefill and pipedrain it ran
    std::string remote_version; // of the package on --remote's host, if any
    std::string date;           // UTC, ISO 8601
    std::vector<std::string> command_line;
    std::string placement;
    int warmup = 0;
    int rounds = 0;
    std::string ended_by;
    std::vector<figure> figures;
    std::vector<comparison_series> comparisons;
    std::vector<carrier_check> checks;
    std::vector<std::string> failures;
    std::vector<std::string> notes;

    // Add one round's value to the named figure, making it if it is new.
    void add(const std::string& name, const std::string& unit, double value);
    void add_ratio(const std::string& subject, const std::string& baseline, double value);
    const figure* find(const std::string& name) const;
};

// What this machine is, read now.
machine_info this_machine();

// Now, as the record's date.
std::string utc_now();

// A record read back from JSON text; what was wrong with it, if anything.
struct read_result {
    run_record record;
    std::string error;
    std::vector<std::string> left_out; // figures it could not read, and why
};
read_result parse_record(const std::string& json_text);

