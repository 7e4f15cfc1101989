// pipebench: run pipefill | pipedrain, its peers and a zero-copy yardstick through
// carriers, and say with honest statistics what differs.
//
// The run: parse the options (options), check the setup and make the plan
// (plan, carriers), measure it in rotated rounds into the run record (rounds,
// through the runner: run for real processes, every file and child through
// scratch; figures turns each round's results into values), summarise the
// record (analysis, stats) and print it (views and rows, record for JSON,
// output). compare reads saved records back (record, compare). matrix asks its
// hosts (matrix), then measures and prints its cells the same way
// (matrix_views); each cell's hosts run receive and send (hostlink).

#include "analysis.h"
#include "compare.h"
#include "hostlink.h"
#include "lock.h"
#include "matrix.h"
#include "options.h"
#include "output.h"
#include "plan.h"
#include "record.h"
#include "rounds.h"
#include "run.h"
#include "scratch.h"
#include "sweep.h"
#include "views.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <linux/magic.h>

namespace {

// A closed standard descriptor would be taken by the first file the run opens,
// and the table written into that file. Hold each with /dev/null, read-only, so
// that writing to it still fails.
void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) < 0)
            std::_Exit(1);
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "pipebench: %s\nTry 'pipebench --help' for more information.\n", message.c_str());
    return 2;
}

int error(const std::string& message)
{
    std::fprintf(stderr, "pipebench: %s\n", message.c_str());
    return 1;
}

// Each failure on a line of its own: 1, or 0 if there were none.
int errors(const std::vector<std::string>& messages)
{
    for (const std::string& m : messages)
        error(m);
    return messages.empty() ? 0 : 1;
}

std::string temp_base()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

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
    const int pairs = most_pairs(opt);
    const rlim_t needed = 64 + 12 * static_cast<rlim_t>(pairs);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
        return (pairs == opt.pairs ? "--pairs " : "--sweep pairs: ") + std::to_string(pairs) + ": needs about "
            + std::to_string(needed)
            + " open files, and the limit here is " + std::to_string(files.rlim_max);
    return "";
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
    const int written = errors(write_views(run_views(opt, record, a)));
    if (const int sig = scratch::caught_signal()) {
        error(record.ended_by + " after " + std::to_string(record.rounds) + " counted rounds");
        return 128 + sig;
    }
    if (written)
        return 1;
    return errors(failures);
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
    const plan_result planned = make_plan(opt, programs, places);
    if (scratch::caught_signal())
        return 128 + scratch::caught_signal();
    if (planned.error)
        return planned.error->what == problem::kind::usage ? usage_error(planned.error->message)
                                                            : error(planned.error->message);

    describe_run(record, opt, planned.p, argc, argv);

    const machine_lock lock = take_machine_lock(opt.wait);
    if (scratch::caught_signal())
        return 128 + scratch::caught_signal();
    if (!lock.note.empty())
        record.notes.push_back(lock.note);

    process_runner runs(programs, places.scratch_dir);
    progress_line progress(opt.quiet);
    measure(planned.p, runs, opt, record, [&](const std::string& round, const std::string& contender, double left) {
        progress.show(round, contender, left);
    });
    progress.clear();

    if (scratch::stopped_for_a_while())
        record.notes.push_back("the run was stopped for a while (SIGTSTP): a round measured across it counts the pause");
    // Interrupted: what was measured is still told, then the signal's status.
    return tell(opt, record, failure_lines(record));
}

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
    progress_line progress(opt.quiet);
    progress.show("asking", "every host", -1);
    record.hosts = preflight(opt.hosts, ssh);
    progress.clear();
    if (scratch::caught_signal())
        return 128 + scratch::caught_signal();
    const plan p = matrix_plan(record.hosts, ssh, record.cells);
    describe_run(record, opt, p, argc, argv);

    process_runner runs(programs, scratch_dir);
    measure(p, runs, opt, record, [&](const std::string& round, const std::string& cell, double left) {
        progress.show(round, cell, left);
    });
    progress.clear();

    std::vector<std::string> failed = matrix_failure_lines(record);
    const std::vector<std::string> cells = failure_lines(record);
    failed.insert(failed.end(), cells.begin(), cells.end());
    return tell(opt, record, failed);
}

// pipebench receive and send: what a host runs for one cell of a matrix.
int receive_cell(const options& opt)
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.pipedrain.empty() || programs.blockcheck.empty())
        return error(missing);
    return receive_stream({opt.listen_on, opt.accept_from, opt.run_checker, opt.accept_timeout_s, programs.pipedrain,
        programs.blockcheck});
}

int send_cell(const options& opt)
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.pipefill.empty())
        return error(missing);
    send_request request;
    request.to = opt.send_to;
    request.pipefill = programs.pipefill;
    return send_stream(request);
}

// pipebench check: the checker on standard input.
int check_stream()
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.blockcheck.empty())
        return error(missing);
    execl(programs.blockcheck.c_str(), "blockcheck", static_cast<char*>(nullptr));
    return error("cannot run " + programs.blockcheck);
}

} // namespace

int main(int argc, char** argv)
{
    hold_standard_descriptors();
    // A reader of our output that goes away is a write error, after the clean-up.
    std::signal(SIGPIPE, SIG_IGN);
    const parsed p = parse_options(argc, argv);
    if (!p.error.empty())
        return usage_error(p.error);
    if (const auto clash = outputs_clash(p.opt))
        return usage_error(*clash);
    if (p.opt.what == command::run || p.opt.what == command::compare || p.opt.what == command::matrix)
        if (errors(unwritable_outputs(p.opt)))
            return 1;
    try {
        switch (p.opt.what) {
        case command::help:
            if (const std::string failed = write_out(usage_text()); !failed.empty())
                return error(failed);
            return 0;
        case command::version:
            if (const std::string failed = write_out(std::string("pipebench ") + PIPEBENCH_VERSION + "\n"); !failed.empty())
                return error(failed);
            return 0;
        case command::check:
            return check_stream();
        case command::compare:
            return compare_runs(p.opt);
        case command::run:
            return run(p.opt, argc, argv);
        case command::matrix:
            return run_matrix(p.opt, argc, argv);
        case command::receive:
            return receive_cell(p.opt);
        case command::send:
            return send_cell(p.opt);
        }
    } catch (const std::exception& e) {
        if (const int sig = scratch::caught_signal())
            return 128 + sig;
        return error(e.what());
    }
    return 1;
}
