#pragma once

#include "carriers.h"

#include <string>
#include <vector>

// Running a measured pipeline: each side started pinned through the launcher,
// the carrier between them, the drain started only once the first byte waits,
// the wall time taken and each side's cost read back.

// Where the programs are: found beside this executable, in the build tree or
// installed, so that a moved build or prefix still works.
struct helpers {
    std::string pipefill;
    std::string pipedrain;
    std::string launch;
    std::string blockcheck;
    std::string zerocopy_fill;
    std::string zerocopy_drain;
};

// The helpers, or an error naming what is missing.
helpers find_helpers(std::string& error);

// One side of a pipeline: a program and the processor it is pinned to ("-": none).
struct side {
    std::vector<std::string> argv;
    std::string cpu = "-";
};

// What one side cost, as its launcher saw it.
struct cost {
    double user_s = 0;
    double system_s = 0;
    double peak_kib = 0;
    int status = -1; // exit status, 128 + signal, or -1 if the launcher said nothing
};

// writer | carrier | reader, as many copies as given, all at once.
struct pipeline {
    side writer;
    side reader;
    const carrier* through;
};

struct pipeline_result {
    double wall_s = 0;  // the writer's start to the end of both sides
    double write_s = 0; // a carrier that is written whole first: the writer alone
    std::string out;    // the reader's standard output
    cost writer;
    cost reader;
    int carrier_status = 0; // of the processes that carry the stream, if any
    std::string errors;     // what the sides and the carrier wrote on standard error
    bool ok() const { return writer.status == 0 && reader.status == 0 && carrier_status == 0; }
};

// The running context: the launcher, /dev/null, and a file that collects the
// children's standard error.
class runner {
public:
    runner(const helpers& programs, const std::string& scratch_dir);
    ~runner();
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;

    std::vector<pipeline_result> run(const std::vector<pipeline>& copies) const;

private:
    struct started {
        pid_t pid;
        int report;
    };
    started start(const side& s, int in, int out) const;
    cost finish(const started& child) const;
    std::string take_errors() const;

    std::string launch_;
    int null_ = -1;
    int errors_ = -1;
};
