#pragma once

#include "cli/commands.h"
#include "cli/options.h"

#include <span>
#include <string>

// The bash completion of pipebench, made from the tables of commands and
// options: the commands for the first word, each command's options, and each
// value (files, directories, hosts, or the words an option lists) and each
// command's own words (compare's runs, matrix's hosts).
std::string bash_completion(std::span<const command_row> commands, std::span<const option_spec> options);
