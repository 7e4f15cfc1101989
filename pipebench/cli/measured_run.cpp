#include "cli/measured_run.h"

#include "analysis/run_analysis.h"
#include "analysis/run_gate.h"
#include "cli/outputs.h"
#include "cli/status.h"
#include "measure/lock.h"
#include "measure/machine.h"
#include "measure/process.h"
#include "measure/rounds.h"
#include "measure/clean_up.h"
#include "measure/interruption.h"
#include "measure/scratch.h"
#include "model/units.h"
#include "views/run_view.h"

#include <cstdlib>
#include <optional>

std::string temp_base()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

namespace {

// This machine's lock for the rounds, its note in the record; the status to
// end with when it cannot be had (a signal came, or another run held it past
// --lock-timeout), else none.
std::optional<int> lock_machine(const options& opt, run_record& record)
{
    // The descriptor stays open, and the lock held, until the program ends.
    const machine_lock lock = take_machine_lock(opt.rounds.wait, opt.rounds.lock_timeout_s);
    if (scratch::caught_signal())
        return 128 + scratch::caught_signal();
    if (!lock.failure.empty())
        return error(lock.failure);
    if (!lock.note.empty())
        record.notes.push_back(lock.note);
    // Dated when it holds the machine, not when it began to wait: runs that
    // waited their turn did not run at once.
    record.date = utc_now();
    return std::nullopt;
}

// What the record says of the run before its rounds.
void describe_run(run_record& record, const options& opt, const plan& p, int argc, char** argv)
{
    record.version = PIPEBENCH_VERSION;
    record.remote_version = p.remote_version;
    record.command_line.assign(argv, argv + argc);
    record.placement = p.placement;
    record.processors_used = p.processors_used;
    record.rounds_auto = opt.rounds.rounds_auto;
    record.gate_percent = opt.gate.fail_if_slower_percent;
    record.gate_only = opt.gate.only;
    record.notes = p.notes;
    const std::string ours = std::string("pipebench ") + PIPEBENCH_VERSION;
    if (!record.remote_version.empty() && record.remote_version != ours)
        record.notes.push_back(opt.run.remote + " runs " + record.remote_version + ", this machine " + ours);
    for (const host_info& h : record.hosts)
        if (h.state == host_state::ok && h.version != ours)
            record.notes.push_back(h.name + " runs " + h.version + ", this machine " + ours);
}

// The gate's verdict as the job's status: each contender slower than the
// baseline by more than the margin, a line on standard error, and 3. Under
// --fail-if-unjudged a row the gate could not decide (no interval, or one
// that holds the margin) fails too: it is no pass.
int gate_status(const options& opt, const run_record& record, const analysis& a)
{
    const run_gate g = judge_run(record, a);
    bool failed = false;
    for (const gate_row& row : g.rows) {
        const bool undecided = row.verdict == gate_call::unjudged || row.verdict == gate_call::inconclusive;
        if (row.verdict == gate_call::slower || (undecided && opt.gate.fail_if_unjudged)) {
            error((row.verdict == gate_call::slower ? "slower than " + record.contenders[record.baseline_contender].label
                          + " by more than " + plain_number(record.gate_percent) + "%: "
                    : row.verdict == gate_call::inconclusive ? std::string("the gate could not decide: ")
                                                             : std::string("the gate could not judge: "))
                + gate_line(record, a, row));
            failed = true;
        }
    }
    return failed ? GATE_FAILED : 0;
}

// How a measured run ends: its views written, then the signal's status if one
// came, 1 if a view could not be written, else 1 for each failure said.
int end_run(const options& given, const run_record& record, const std::vector<std::string>& failures)
{
    const analysis a = analyse(record);
    options opt = given;
    if (!record.interrupted_by.empty())
        std::erase_if(opt.out.view_files, [&](const view_file& f) {
            if (f.form->whole_runs_only)
                error(f.path + ": left as it was: the run was interrupted by " + record.interrupted_by);
            return f.form->whole_runs_only;
        });
    const int written = errors(write_views(opt, run_source(record, a)));
    if (const int sig = scratch::caught_signal()) {
        error(record.ended_by + " after " + std::to_string(record.rounds) + (record.rounds == 1 ? " counted round" : " counted rounds"));
        return 128 + sig;
    }
    if (written)
        return 1;
    if (errors(failures))
        return 1;
    return gate_status(opt, record, a);
}

} // namespace

int drive(measured_command& command, const options& opt, int argc, char** argv)
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (const std::string lacking = command.lacks(programs, missing); !lacking.empty())
        return error(lacking);
    scratch::catch_signals();
    const scratch::guard clean_up;
    struct releaser {
        measured_command& command;
        ~releaser() { command.release(); }
    } const release{command};
    scratch::remove_leftovers(temp_base());
    const std::string scratch_dir = scratch::make_dir(temp_base());

    run_record record;
    record.machine = this_machine();
    if (!opt.out.machine_name.empty())
        record.machine.name = opt.out.machine_name;
    progress_line progress(opt.rounds.quiet, opt.rounds);
    std::variant<plan, int> planned = command.make_plan(programs, scratch_dir, record, progress);
    if (const int* status = std::get_if<int>(&planned))
        return *status;
    const plan& p = std::get<plan>(planned);
    describe_run(record, opt, p, argc, argv);

    // One run at a time measures on this machine, a matrix too.
    if (const auto status = lock_machine(opt, record))
        return *status;

    process_runner runs(programs, scratch_dir);
    if (progress.live())
        runs.watch_readers([&](const std::vector<pid_t>& launchers) { progress.readers(launchers); });
    runner& through = command.rounds_through(runs, p, record, progress);
    measure(p, through, opt.rounds, record, [&](const progress_step& step) {
        // Under auto, how narrow what the rule watches is so far.
        progress.show(step,
            opt.rounds.rounds_auto && step.what == progress_step::stage::counted ? precision_reached(p, record) : std::nullopt);
    });
    progress.clear();
    if (const int sig = through.stop_signal())
        record.interrupted_by = signal_name(sig);
    // Interrupted: what was measured is still said, then the signal's status.
    return end_run(opt, record, command.after_rounds(record));
}
