#pragma once

#include "cli/options.h"

#include <string>

// pipebench install HOST...: this machine's installed pipebench copied to
// each host, and what it did said a line a host. The exit status.
int install_hosts(const hosts_options& hosts, const install_options& opt);

// The hosts it was given, or the usage error.
std::string install_hosts_error(const hosts_options& hosts);
