#pragma once

#include "cli/options.h"

// What a host runs for one cell of a matrix, and the checker on its own. Each
// returns the exit status.

// pipebench receive --on ADDR --from ADDR
int receive_cell(const cell_options& opt);

// pipebench send ADDR:PORT
int send_cell(const cell_options& opt);

// pipebench check < STREAM
int check_stream();
