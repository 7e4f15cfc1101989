#pragma once

#include "cli/options.h"
#include "cli/progress.h"
#include "measure/plan.h"
#include "measure/process_runner.h"
#include "measure/programs.h"
#include "measure/runner.h"
#include "model/record.h"

#include <string>
#include <variant>
#include <vector>

// What a run and a matrix do alike, in this order: this run's scratch
// directory, the plan, what the record says before the rounds, this machine's
// lock, the rounds through a runner with their progress, then the views and
// the exit status. Each command gives its plan and what it adds around the
// rounds; the driver does the rest once for both.

class measured_command {
public:
    virtual ~measured_command() = default;
    // "" where the helpers found are enough for it, else the message.
    virtual std::string lacks(const helpers& programs, const std::string& missing) const = 0;
    // Once the scratch directory is made: the plan, or the status to end with.
    virtual std::variant<plan, int> make_plan(
        const helpers& programs, const std::string& scratch_dir, run_record& record, progress_line& progress) = 0;
    // What the rounds run through: the process runner, or a runner around it.
    virtual runner& rounds_through(process_runner& runs, const plan&, run_record&, progress_line&) { return runs; }
    // After the rounds: what the record adds, and the failures to say.
    virtual std::vector<std::string> after_rounds(run_record& record) = 0;
    // However the command ends, before its scratch directory goes: what
    // make_plan started (a matrix's connections).
    virtual void release() {}
};

// The exit status: the views written, then the signal's, a failure's or the gate's.
int drive(measured_command& command, const options& opt, int argc, char** argv);

// $TMPDIR, else /tmp: where the private directory of a run is made.
std::string temp_base();
