#pragma once

#include "cli/commands.h"
#include "cli/options.h"
#include "measure/carriers.h"
#include "measure/sweeps.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

// pipebench(1)'s sections that the tables hold, as roff: the build fills them
// into the hand-written page (pipebench.1.in), so that the manual, --help and
// the completion say one thing.

// The options a command takes: its bit among the options' commands.
unsigned options_bit(const command_row& row);

// Text as roff shows it as it stands: dashes and backslashes escaped, a line
// that would read as a request kept as text.
std::string roff_text(std::string_view text);

// A usage line as roff: options and words to type bold, placeholders
// (capitals, with a file's ending) italic, the signs between them plain.
std::string usage_roff(std::string_view text);

// SYNOPSIS: each command's usage lines, in the table's order.
std::string manual_synopsis(std::span<const command_row> commands);

// OPTIONS: an entry an option, in the table's order; rows of one name under
// one heading, and rows side by side with one text under one. Each says
// whose it is where it is not the run's alone.
std::string manual_options(std::span<const option_spec> specs, std::span<const command_row> commands);

// CARRIERS: a carrier's name and help a row.
std::string manual_carriers(std::span<const carrier_kind> kinds);

// SWEEPS: a parameter's name, its values and its reading.
std::string manual_sweeps(std::span<const sweep_parameter_info> parameters);

// The JSON keys of the quantities, as the record's figures list them.
std::string manual_quantities();

// The page: each line @SYNOPSIS@, @OPTIONS@, @CARRIERS@, @SWEEPS@ or @QUANTITIES@ of source replaced
// by its section; nullopt, and why in error, where one is missing or a line
// names another.
std::optional<std::string> fill_manual(const std::string& source, std::string& error);
