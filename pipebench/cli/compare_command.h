#pragma once

#include "cli/options.h"

// pipebench compare: read the saved runs, compare them, print, and judge the
// gate: the exit status.
int compare_runs(const options& opt);
