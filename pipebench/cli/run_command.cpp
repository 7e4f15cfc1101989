#include "cli/run_command.h"

#include "analysis/comparison.h"
#include "analysis/run_gate.h"
#include "cli/outputs.h"
#include "cli/progress.h"
#include "cli/status.h"
#include "measure/lock.h"
#include "measure/planner.h"
#include "measure/machine.h"
#include "measure/process_runner.h"
#include "measure/rounds.h"
#include "measure/scratch.h"
#include "measure/sweeps.h"
#include "model/units.h"
#include "views/run_view.h"

#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <linux/magic.h>

std::string temp_base()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

namespace {

// /dev/shm where it is a tmpfs we may write, so that the file carrier measures
// memory, not a disk.
std::string file_base(const options& opt)
{
    if (!opt.file_dir.empty())
        return opt.file_dir;
    struct statfs fs{};
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return temp_base();
}

// Each pair at once holds about a dozen descriptors while it runs: raise the
// soft limit to the hard one, and say so before the rounds if that is short.
std::string raise_open_files(const options& opt)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return "";
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    const int pairs = most_pairs(opt.pairs, opt.sweeps);
    const rlim_t needed = 64 + 12 * static_cast<rlim_t>(pairs);
    if (files.rlim_max == RLIM_INFINITY || files.rlim_max >= needed)
        return "";
    // Name what needs them: the pairs asked for, or the run itself.
    const std::string who = pairs > 1 ? (pairs == opt.pairs ? "--pairs " : "--sweep pairs: ") + std::to_string(pairs)
                                      : std::string("a run");
    return who + ": needs about " + std::to_string(needed) + " open files, and the limit here is "
        + std::to_string(files.rlim_max);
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
        if (row.verdict == gate_call::slower || (undecided && opt.fail_if_unjudged)) {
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

} // namespace

std::optional<int> lock_machine(const options& opt, run_record& record)
{
    // The descriptor stays open, and the lock held, until the program ends.
    const machine_lock lock = take_machine_lock(opt.wait, opt.lock_timeout_s);
    if (scratch::caught_signal())
        return 128 + scratch::caught_signal();
    if (!lock.failure.empty())
        return error(lock.failure);
    if (!lock.note.empty())
        record.notes.push_back(lock.note);
    return std::nullopt;
}

// What the record says of the run before its rounds.
void describe_run(run_record& record, const options& opt, const plan& p, int argc, char** argv)
{
    record.version = PIPEBENCH_VERSION;
    record.remote_version = p.remote_version;
    record.date = utc_now();
    record.command_line.assign(argv, argv + argc);
    record.placement = p.placement;
    record.processors_used = p.processors_used;
    record.rounds_auto = opt.rounds_auto;
    record.gate_percent = opt.fail_if_slower_percent;
    record.gate_only = opt.gate_only;
    record.notes = p.notes;
    const std::string ours = std::string("pipebench ") + PIPEBENCH_VERSION;
    if (!record.remote_version.empty() && record.remote_version != ours)
        record.notes.push_back(opt.remote + " runs " + record.remote_version + ", this machine " + ours);
    for (const host_info& h : record.hosts)
        if (h.state == host_state::ok && h.version != ours)
            record.notes.push_back(h.name + " runs " + h.version + ", this machine " + ours);
}

// How a measured run ends: its views written, then the signal's status if one
// came, 1 if a view could not be written, else 1 for each failure told.
int tell(const options& opt, const run_record& record, const std::vector<std::string>& failures)
{
    const analysis a = analyse(record);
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

int run(const options& opt, int argc, char** argv)
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (!missing.empty())
        return error(missing);

    if (const std::string short_of = raise_open_files(opt); !short_of.empty())
        return error(short_of);
    scratch::catch_signals();
    const scratch::guard clean_up;
    carrier_places places;
    scratch::remove_leftovers(temp_base());
    scratch::remove_leftovers(file_base(opt));
    places.scratch_dir = scratch::make_dir(temp_base());
    places.file_base = file_base(opt);

    run_record record;
    record.machine = this_machine();
    places.pipe_max_size = record.machine.pipe_max_size;
    places.launcher = programs.launch;
    plan_result planned = make_plan(opt, programs, places);
    if (!planned.error)
        planned.error = probe_remote(planned.p, opt);
    if (scratch::caught_signal())
        return 128 + scratch::caught_signal();
    if (planned.error)
        return planned.error->what == problem::kind::usage ? usage_error(planned.error->message)
                                                            : error(planned.error->message);

    describe_run(record, opt, planned.p, argc, argv);

    if (const auto status = lock_machine(opt, record))
        return *status;

    process_runner runs(programs, places.scratch_dir);
    progress_line progress(opt.quiet, opt);
    if (progress.live())
        runs.watch_readers([&](const std::vector<pid_t>& launchers) { progress.readers(launchers); });
    measure(planned.p, runs, opt, record, [&](const progress_step& step) {
        // Under auto, how narrow what the rule watches is so far.
        progress.show(step,
            opt.rounds_auto && step.what == progress_step::stage::counted ? precision_reached(planned.p, record)
                                                                          : std::nullopt);
    });
    progress.clear();

    if (scratch::stopped_for_a_while())
        record.notes.push_back("the run was stopped for a while (SIGTSTP): a round measured across it counts the pause");
    // Interrupted: what was measured is still told, then the signal's status.
    return tell(opt, record, failure_lines(record));
}

