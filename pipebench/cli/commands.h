#pragma once

#include "cli/options.h"

#include <span>
#include <string>

// The commands, as a table: the word that picks each, its usage, what its
// command line must hold besides its options, and its function. Parsing, the
// usage text and dispatch all come from it.

struct command_row {
    const char* word;   // the first word that picks it; "" the run; nullptr: picked by an option (--help)
    command what;
    const char* called; // in a message: "a run", "compare"
    const char* usage;  // its lines of the usage text
    // A word that is not an option: taken (true), or not one of its own.
    bool (*word_taken)(options& opt, const std::string& word, bool after_split);
    bool splits;        // "--" parts its words in two
    // What its command line lacks: "" or the usage error.
    std::string (*complete)(const options& opt);
    int (*run)(const options& opt, int argc, char** argv);
    value_kind words = value_kind::text; // what a shell completes its words with
    bool listed = true;                  // in the usage text
};

std::span<const command_row> commands();
const command_row& command_of(command c);

// The options, or the message for a usage error.
struct parsed {
    options opt;
    std::string error;
};
parsed parse_options(int argc, const char* const* argv);

std::string usage_text();

// The bit of the options a command takes: FOR_RUN, ...
inline unsigned bit_of(const command_row& row)
{
    return for_command(row.what);
}
