#pragma once

#include "cli/options.h"

// pipebench with no command word: plan the run, take the machine, measure the
// rounds, then print what they said. The exit status.
int run(const options& opt, int argc, char** argv);
