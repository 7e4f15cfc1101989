#pragma once

#include "cli/options.h"

#include <span>
#include <string>
#include <vector>

// The bash completion of pipebench, made from the tables of commands and
// options: the commands for the first word, each command's options, and each
// value (files, directories, hosts, or the words an option lists) and each
// command's own words (compare's runs, matrix's hosts).

// A command as the completion needs it, from its row of the commands' table.
struct completed_command {
    std::string word; // "" the run
    unsigned bit;     // FOR_RUN, ...: the options it takes
    value_kind words; // what its own words are
};

std::string bash_completion(const std::vector<completed_command>& commands, std::span<const option_spec> options);
