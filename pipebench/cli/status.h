#pragma once

#include <string>
#include <vector>

// A failure is a value until a command turns it into a message on standard
// error and an exit status: these turn it.

// "pipebench: MESSAGE" and the hint to --help: 2.
int usage_error(const std::string& message);

// "pipebench: MESSAGE": 1.
int error(const std::string& message);

// Each failure on a line of its own: 1, or 0 if there were none.
int errors(const std::vector<std::string>& messages);
