#pragma once

#include "cli/options.h"

#include <string>

// pipebench matrix: ask the hosts, then measure each cell between them in
// rounds as a run does. The exit status.
int run_matrix(const options& opt, int argc, char** argv);

// Two hosts at least, each once, none that ssh would take for an option: "" or
// the usage error.
std::string matrix_hosts_error(const std::vector<std::string>& hosts);
