#include "cli/matrix_command.h"

#include "analysis/matrix_reading.h"
#include "cli/outputs.h"
#include "cli/progress.h"
#include "cli/run_command.h"
#include "cli/status.h"
#include "hosts/connections.h"
#include "hosts/matrix_plan.h"
#include "hosts/preflight.h"
#include "measure/lock.h"
#include "measure/machine.h"
#include "measure/process_runner.h"
#include "measure/rounds.h"
#include "measure/scratch.h"

#include <optional>

// pipebench matrix: each host to each other host, one cell at a time.
int run_matrix(const options& opt, int argc, char** argv)
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.launch.empty())
        return error(missing);
    scratch::catch_signals();
    const scratch::guard clean_up;
    scratch::remove_leftovers(temp_base());
    const std::string scratch_dir = scratch::make_dir(temp_base());

    run_record record;
    record.machine = this_machine();
    const std::string ssh = matrix_ssh(opt.ssh);
    progress_line progress(opt.quiet, opt);
    progress.show("asking", "every host");
    record.hosts = preflight(opt.hosts, ssh);
    progress.clear();
    if (scratch::caught_signal())
        return 128 + scratch::caught_signal();
    // A cell between two names of one host crosses no link.
    if (const auto twice = one_host_twice(record.hosts))
        return usage_error("matrix: " + *twice);
    // One connection to each host for all its cells, ended before the views.
    std::optional<shared_connections> connections(std::in_place, ssh, record.hosts, scratch_dir);
    const plan p = matrix_plan(record.hosts, connections->ssh(), record.cells);
    describe_run(record, opt, p, argc, argv);

    // A matrix measures from here as a run does: one at a time on this machine.
    const machine_lock lock = take_machine_lock(opt.wait, opt.lock_timeout_s);
    if (scratch::caught_signal())
        return 128 + scratch::caught_signal();
    if (!lock.failure.empty())
        return error(lock.failure);
    if (!lock.note.empty())
        record.notes.push_back(lock.note);

    process_runner runs(programs, scratch_dir);
    if (progress.live())
        runs.watch_readers([&](const std::vector<pid_t>& launchers) { progress.readers(launchers); });
    measure(p, runs, opt, record, [&](const progress_step& step) {
        progress.show(step,
            opt.rounds_auto && step.what == progress_step::stage::counted ? precision_reached(p, record) : std::nullopt);
    });
    progress.clear();
    connections.reset();

    std::vector<std::string> failed = matrix_failure_lines(record);
    const std::vector<std::string> cells = failure_lines(record);
    failed.insert(failed.end(), cells.begin(), cells.end());
    return tell(opt, record, failed);
}

// Two hosts at least, each once, none that ssh would take for an option.
std::string matrix_hosts_error(const std::vector<std::string>& hosts)
{
    if (hosts.size() < 2)
        return "matrix: needs two hosts at least";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].empty() || hosts[i][0] == '-')
            return "matrix: not a host name: " + hosts[i];
        if (std::find(hosts.begin(), hosts.begin() + static_cast<long>(i), hosts[i]) != hosts.begin() + static_cast<long>(i))
            return "matrix: " + hosts[i] + " is named twice";
    }
    return "";
}

