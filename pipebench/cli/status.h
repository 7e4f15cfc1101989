#pragma once

#include <string>
#include <vector>

// A failure is a value until a command turns it into a message on standard
// error and an exit status: these turn it.
//
// The values, two kinds: what only checks or acts returns std::string, "" or
// the message (outputs_clash, matrix_hosts_error, write_file); what makes a
// value returns std::optional of it and sets the message in a std::string&
// error beside (read_input, parse_whole, fill_manual). The planner's problem
// adds whose mistake it was (usage: 2; else 1), and a system call failing deep
// in a pipeline's set-up is thrown, for the rounds to make that round failed.

// "pipebench: MESSAGE" and the hint to --help: 2.
int usage_error(const std::string& message);

// "pipebench: MESSAGE": 1.
int error(const std::string& message);

// Each failure on a line of its own: 1, or 0 if there were none.
int errors(const std::vector<std::string>& messages);
