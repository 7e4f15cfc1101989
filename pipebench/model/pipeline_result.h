#pragma once

#include <string>

// What one measured pipeline returned: each side's cost, the reader's output,
// and how it ended.

// What one side cost, as its launcher saw it.
struct cost {
    double user_s = 0;
    double system_s = 0;
    double peak_kib = 0;
    int status = -1; // exit status, 128 + signal, or -1 if the launcher said nothing
    long long read_bytes = -1; // what it passed through read(2) and its kin, start-up included; -1 not known
    double elapsed_s = -1;     // its life, from its fork to its end, as its launcher timed it; -1 not known
};

struct pipeline_result {
    double wall_s = 0;  // the writer's start to the end of both sides
    double write_s = 0; // a carrier that is written whole first: the writer alone
    std::string out;    // the reader's standard output
    cost writer;
    cost reader;
    int carrier_status = 0;    // of the processes that carry the stream, if any
    std::string setup_failure; // the carrier could not be set up: nothing ran
    double timed_out_after_s = 0; // stopped at its deadline
    long long reader_bytes = -1; // what the reader took from its standard input; -1 not known
    long long reader_bytes_spread = 0; // how far that count may be off: the start-up reads vary under a sanitizer
    std::string errors;        // what the sides and the carrier wrote on standard error
    std::string link_info;     // a stream between hosts: the lines each side said of its connection
    double login_s = 0;        // a stream between hosts: the receiver's start until it said its port
    bool ok() const
    {
        return setup_failure.empty() && timed_out_after_s == 0 && writer.status == 0 && reader.status == 0
            && carrier_status == 0;
    }
};
