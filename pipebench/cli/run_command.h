#pragma once

#include "cli/options.h"
#include "measure/plan.h"
#include "model/record.h"

#include <optional>
#include <string>
#include <vector>

// pipebench with no command word: plan the run, take the machine, measure the
// rounds, then print what they said. The exit status.
int run(const options& opt, int argc, char** argv);

// What a run and a matrix share.

// $TMPDIR, else /tmp: where the private directory of a run is made.
std::string temp_base();

// What the record says of the run before its rounds.
void describe_run(run_record& record, const options& opt, const plan& p, int argc, char** argv);

// This machine's lock for the rounds of a run or a matrix, its note in the
// record; the status to end with when it cannot be had (a signal came, or
// another run held it past --lock-timeout), else none.
std::optional<int> lock_machine(const options& opt, run_record& record);

// How a measured run ends: its views written, then the signal's status if one
// came, 1 if a view could not be written, else 1 for each failure told.
int tell(const options& opt, const run_record& record, const std::vector<std::string>& failures);
