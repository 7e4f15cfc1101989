#include "cli/run_command.h"

#include "cli/measured_run.h"
#include "cli/status.h"
#include "measure/planner.h"
#include "measure/machine.h"
#include "measure/interruption.h"
#include "measure/scratch.h"
#include "measure/sweeps.h"

#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

namespace {

// /dev/shm where it is a tmpfs we may write, so that the file carrier measures
// memory, not a disk.
std::string file_base(const run_options& opt)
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
std::string raise_open_files(const run_options& opt)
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

// The run's part of the driver: the plan on this machine (and --remote's).
class local_run : public measured_command {
public:
    explicit local_run(const options& opt) : opt_(opt) {}

    std::string lacks(const helpers&, const std::string& missing) const override
    {
        return missing.empty() ? raise_open_files(opt_.run) : missing;
    }

    std::variant<plan, int> make_plan(
        const helpers& programs, const std::string& scratch_dir, run_record& record, progress_line&) override
    {
        carrier_places places;
        scratch::remove_leftovers(file_base(opt_.run));
        places.scratch_dir = scratch_dir;
        places.file_base = file_base(opt_.run);
        places.pipe_max_size = record.machine.pipe_max_size;
        places.launcher = programs.launch;
        plan_result planned = ::make_plan(opt_.run, programs, places);
        // Planned first; then --remote's host asked over ssh.
        if (!planned.error)
            planned.error = probe_remote(planned.p, opt_.run);
        if (scratch::caught_signal())
            return 128 + scratch::caught_signal();
        if (planned.error)
            return planned.error->what == problem::kind::usage ? usage_error(planned.error->message)
                                                                : error(planned.error->message);
        return std::move(planned.p);
    }

    std::vector<std::string> after_rounds(run_record& record) override
    {
        if (scratch::stopped_for_a_while())
            record.notes.push_back("the run was stopped for a while (SIGTSTP): a round measured across it counts the pause");
        return failure_lines(record);
    }

private:
    const options& opt_;
};

} // namespace

int run(const options& opt, int argc, char** argv)
{
    local_run command(opt);
    return drive(command, opt, argc, argv);
}
