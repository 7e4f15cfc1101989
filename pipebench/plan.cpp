/*
 * Builds the list of contenders for a run and then times them round by round. make_plan settles
 * placement first, then adds the pair, its peers, the carriers, the remote directions and the
 * simultaneous pairs, leaving a note where something optional is dropped. measure walks that list
 * for the check, the warm-up and the counted rounds, and record_round turns each contender's
 * pipeline results into figures. The pair must stay at index 0, because the per-round ratios use
 * it as their baseline. A contender that fails a timed round is skipped from then on.
 */
#include "plan.h"

#include "block_stream.h"
#include "process.h"
#include "scratch.h"
#include "stats.h"
#include "units.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

namespace {

// Decimal gigabytes per stream. Every throughput and CPU-per-GB figure is derived from this, so
// each contender has to move exactly STREAM_SIZE bytes per copy.
constexpr double STREAM_GB = static_cast<double>(STREAM_SIZE) / 1e9;
// Room left beside the file carrier's stream.
constexpr long long FILE_MARGIN = 64LL << 20;

// Reads the affinity mask of this process, in ascending order. If the call fails the list is
// empty, and then make_plan pins nothing by itself and rejects any processor named in --cpus.
std::vector<unsigned> allowed_processors()
{
    std::vector<unsigned> allowed;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0)
        for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mask))
                allowed.push_back(cpu);
    return allowed;
}

// 0-3,6 for {0, 1, 2, 3, 6}.
std::string processor_list(const std::vector<unsigned>& cpus)
{
    std::string list;
    for (std::size_t i = 0; i < cpus.size();) {
        // j runs to the end of a stretch of consecutive numbers, which needs ascending input. For
        // {0, 1, 2, 3, 6} the first pass stops at j = 3 and writes 0-3, and the next starts at
        // index 4 and writes 6.
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            ++j;
        if (!list.empty())
            list += ',';
        list += std::to_string(cpus[i]);
        if (j > i)
            list += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return list;
}

// sh -c 'SSH "$@"' sh HOST COMMAND: the user's ssh command as the shell splits
// it, the host and the remote command as single words.
std::vector<std::string> over_ssh(const options& opt, const std::string& command)
{
    // The word after the script becomes $0, so "$@" starts at the host. opt.ssh is left unquoted
    // in the script so that options inside it split into words.
    return {"/bin/sh", "-c", opt.ssh + " \"$@\"", "sh", opt.remote, command};
}

std::string megabytes(long long bytes)
{
    // Decimal megabytes, rounded down: the 67108864 bytes of FILE_MARGIN would read as 67 MB.
    return std::to_string(bytes / 1000000) + " MB";
}

std::string why_failed(const std::string& who, int status)
{
    return who + (status < 0 ? " reported nothing" : " exited " + std::to_string(status));
}

// Why a pipeline failed, in words, with what its processes said.
std::string failure_of(const contender& c, const pipeline_result& r)
{
    // The stages are tried from the writer onwards and the first with a non-zero status is named.
    // The reader is the remaining case. A writer started through /bin/sh is one built by over_ssh,
    // so its failure is put down to ssh.
    std::string why;
    if (r.writer.status != 0)
        why = why_failed(c.writers.front().argv.front() == "/bin/sh" ? "ssh" : "the writer", r.writer.status);
    else if (r.carrier_status != 0)
        why = why_failed("the carrier", r.carrier_status);
    else
        why = why_failed("the reader", r.reader.status);
    return r.errors.empty() ? why : why + ": " + r.errors;
}

struct round_times {
    double time_s; // the drain, or the wall time where no report is made
    double wall_s;
};

std::optional<double> drain_seconds(const std::string& out)
{
    unsigned long start = 0;
    unsigned long finish = 0;
    double total = 0;
    // All three numbers must convert, otherwise there is no time at all. "start 12, finish 3412,
    // total time 3.4 sec" gives 3.4.
    if (std::sscanf(out.c_str(), "start %lu, finish %lu, total time %lf sec", &start, &finish, &total) != 3)
        return std::nullopt;
    return total;
}

double cpu_s(const cost& c)
{
    return c.user_s + c.system_s;
}

// Record one round of a contender; its times, or a failure.
std::optional<round_times> record_round(const contender& c, const std::vector<pipeline_result>& results,
    run_record& record, std::string& failure)
{
    // Every copy is checked here, and its report line parsed below, before the first figure is
    // added, so a failed round leaves no partial figures in the record.
    for (const pipeline_result& r : results) {
        if (!r.ok()) {
            failure = failure_of(c, r);
            return std::nullopt;
        }
    }
    std::vector<double> drains;
    for (const pipeline_result& r : results) {
        if (!c.has_report)
            continue;
        const auto drain = drain_seconds(r.out);
        if (!drain) {
            failure = "no report line from the reader: " + r.out;
            return std::nullopt;
        }
        // pipedrain's clock counts milliseconds: a drain under one is one.
        drains.push_back(std::max(*drain, 0.001));
    }
    const pipeline_result& first = results.front();
    const std::string& l = c.label;
    // Without a report line, as for dd, the wall time stands in for the drain time.
    round_times times{c.has_report ? drains.front() : first.wall_s, first.wall_s};
    switch (c.what) {
    case contender::kind::pair:
        record.add(l + ": drain time", "s", times.time_s);
        record.add(l + ": wall time", "s", first.wall_s);
        record.add(l + ": throughput", "GB/s", STREAM_GB / times.time_s);
        record.add("pipefill: CPU per GB", "s/GB", cpu_s(first.writer) / STREAM_GB);
        record.add("pipedrain: CPU per GB", "s/GB", cpu_s(first.reader) / STREAM_GB);
        // CPU seconds over wall seconds: 1.5 s of user time in a 3 s round is 50%.
        record.add("pipefill: user CPU, sampled", "%", 100 * first.writer.user_s / first.wall_s);
        record.add("pipedrain: user CPU, sampled", "%", 100 * first.reader.user_s / first.wall_s);
        record.add("pipefill: peak resident", "KiB", first.writer.peak_kib);
        record.add("pipedrain: peak resident", "KiB", first.reader.peak_kib);
        record.add("pipedrain: start reading", "ms", [&] {
            unsigned long start = 0;
            // This conversion can't fail here, because drain_seconds has already parsed the same
            // line in full.
            std::sscanf(first.out.c_str(), "start %lu", &start);
            return static_cast<double>(start);
        }());
        break;
    case contender::kind::dd:
        record.add(l + ": wall time", "s", first.wall_s);
        record.add(l + ": throughput", "GB/s", STREAM_GB / first.wall_s);
        record.add(l + ": writer CPU per GB", "s/GB", cpu_s(first.writer) / STREAM_GB);
        record.add(l + ": reader CPU per GB", "s/GB", cpu_s(first.reader) / STREAM_GB);
        break;
    case contender::kind::pairs: {
        double slowest = 0;
        for (const pipeline_result& r : results)
            slowest = std::max(slowest, r.wall_s);
        std::vector<double> each;
        for (const double d : drains)
            each.push_back(STREAM_GB / d);
        // The total is all the bytes over the slowest copy's wall time. Four streams of 3 GB whose
        // slowest takes 6 s give 2 GB/s, however early the others finished.
        record.add(l + ": total throughput", "GB/s", static_cast<double>(results.size()) * STREAM_GB / slowest);
        record.add(l + ": throughput of each pair", "GB/s", median(each));
        times.time_s = slowest;
        times.wall_s = slowest;
        break;
    }
    default:
        // Write figures are added just for results that carry a write time above zero. This branch
        // serves the zero-copy, carrier and remote contenders alike.
        if (first.write_s > 0) {
            record.add(l + ": write time", "s", first.write_s);
            record.add(l + ": write throughput", "GB/s", STREAM_GB / first.write_s);
        }
        record.add(l + ": drain time", "s", times.time_s);
        record.add(l + ": throughput", "GB/s", STREAM_GB / times.time_s);
        break;
    }
    return times;
}

// Pairs writer i with reader i, so readers needs at least as many entries as c.writers. Callers
// pass either the readers or the checkers of the same contender. Each pipeline keeps a pointer to
// c.through, so the contender must outlive the run.
std::vector<pipeline> copies_of(const contender& c, const std::vector<side>& readers)
{
    std::vector<pipeline> copies;
    for (std::size_t i = 0; i < c.writers.size(); ++i)
        copies.push_back({c.writers[i], readers[i], &c.through});
    return copies;
}

// The remote package: its version, or why it cannot be used.
std::string probe_remote(const options& opt, std::string& version)
{
    pipe_ends out;
    pipe_ends err;
    const pid_t pid = scratch::spawn(over_ssh(opt, "command -v pipefill >/dev/null && command -v pipedrain >/dev/null"
                                                   " && pipebench --version"),
        {CLOSED, out.write, err.write});
    // The parent's copies of the write ends must go before the reads below, since a pipe shows end
    // of file only once every write end is closed.
    out.close_write();
    err.close_write();
    version = read_all(out.read);
    const std::string said = read_all(err.read);
    const int status = scratch::reap(pid);
    while (!version.empty() && version.back() == '\n')
        version.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    // ssh exits 255 for its own errors and otherwise passes on the remote command's status. That
    // separates an unreachable host from one where a tool in the && chain is missing.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 255)
        return "--remote " + opt.remote + ": cannot reach it with '" + opt.ssh + "'" + (said.empty() ? "" : ": " + said);
    return "--remote " + opt.remote + ": the package is not installed there (pipefill, pipedrain and pipebench"
                                      " must be on its PATH)";
}

} // namespace

// Cuts the trailing newlines so that measure can compare the answer with "ok, exact" as a whole.
// When the checker printed nothing, what the processes wrote as errors becomes the verdict.
std::string check_verdict(const pipeline_result& r)
{
    std::string said = r.out;
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    if (said.empty())
        return r.errors.empty() ? "no answer from the checker" : r.errors;
    return said;
}

// When error is set the plan is incomplete, so look at error before using p. An asked-for
// processor that isn't allowed, or a remote host that fails its probe, ends planning, while a
// missing dd, an unreadable pipe-max-size or a lack of space just drops that contender with a
// note.
plan_result make_plan(const options& opt, const helpers& programs, const carrier_places& places)
{
    plan_result result;
    plan& p = result.p;

    // Where the two sides run.
    const std::vector<unsigned> allowed = allowed_processors();
    std::vector<unsigned> cpus = opt.cpus;
    for (const unsigned cpu : cpus) {
        if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
            result.error = "--cpus: processor " + std::to_string(cpu) + " is not allowed here (allowed: "
                + processor_list(allowed) + ")";
            return result;
        }
    }
    // With no --cpus, the two lowest allowed processors are taken, or the single one for both
    // sides. If the mask couldn't be read, cpus stays empty and the run is unpinned.
    if (opt.pin && cpus.empty() && !allowed.empty())
        cpus = allowed.size() >= 2 ? std::vector<unsigned>{allowed[0], allowed[1]} : std::vector<unsigned>{allowed[0]};
    // "-" is the processor given to a side that isn't pinned, and both keep it when pinning is
    // off.
    std::string writer_cpu = "-";
    std::string reader_cpu = "-";
    if (!opt.pin || cpus.empty()) {
        p.placement = "not pinned: the scheduler places both sides";
    } else {
        writer_cpu = std::to_string(cpus.front());
        // With one processor in the list, front and back are the same, so both sides share it.
        // Naming the same processor twice ends in the same shared placement.
        reader_cpu = std::to_string(cpus.back());
        if (cpus.size() == 2 && cpus[0] != cpus[1])
            p.placement = "writer on processor " + writer_cpu + ", reader on processor " + reader_cpu;
        else
            p.placement = "both sides on processor " + writer_cpu
                + (allowed.size() == 1 ? ", the only one allowed" : opt.cpus.empty() ? "" : ", as asked");
    }
    const auto pinned = [](std::vector<std::string> argv, const std::string& cpu) { return side{std::move(argv), cpu}; };
    const side fill = pinned({programs.pipefill}, writer_cpu);
    const side drain = pinned({programs.pipedrain}, reader_cpu);
    const side check = pinned({programs.blockcheck}, reader_cpu);
    const carrier pipe = builtin_carrier("pipe", places);

    auto pair_through = [&](contender::kind what, const std::string& label, const carrier& through) {
        return contender{what, label, through, {fill}, {drain}, {check}, true};
    };
    p.contenders.push_back(pair_through(contender::kind::pair, "pipefill | pipedrain", pipe));

    if (opt.peers) {
        const std::string dd = find_program("dd");
        if (dd.empty()) {
            p.notes.push_back("dd is not on PATH: the dd pair is left out");
        } else {
            // 102400 blocks of 32 KiB are 3355443200 bytes. record_round divides dd's figures by
            // STREAM_GB too, so change this count together with STREAM_SIZE. dd's stream is not
            // the block stream and it prints no report, hence no checker and has_report false.
            p.contenders.push_back({contender::kind::dd, "dd pair", pipe,
                {pinned({dd, "if=/dev/zero", "bs=32k", "count=102400", "status=none"}, writer_cpu)},
                {pinned({dd, "of=/dev/null", "bs=32k", "status=none"}, reader_cpu)}, {}, false});
        }
        const side zero_fill = pinned({programs.zerocopy_fill}, writer_cpu);
        const side zero_drain = pinned({programs.zerocopy_drain}, reader_cpu);
        p.contenders.push_back(
            {contender::kind::zero_copy, "zero-copy pair, default pipe", pipe, {zero_fill}, {zero_drain}, {check}, true});
        if (places.pipe_max_size > 0)
            p.contenders.push_back({contender::kind::zero_copy, "zero-copy pair, pipe at pipe-max-size",
                builtin_carrier("pipe-1m", places), {zero_fill}, {zero_drain}, {check}, true});
    }

    // Without a choice of carriers, all the built-in ones are tried.
    const std::vector<std::string>& names = opt.carriers.empty() ? builtin_carriers() : opt.carriers;
    for (const std::string& name : names) {
        if (name == "pipe")
            continue; // the pair itself
        if (name == "pipe-1m" && places.pipe_max_size <= 0) {
            p.notes.push_back("pipe-max-size cannot be read: the carrier pipe-1m is left out");
            continue;
        }
        const carrier c = builtin_carrier(name, places);
        if (name == "file") {
            const long long free = free_bytes(places.file_dir);
            const long long needed = static_cast<long long>(STREAM_SIZE) + FILE_MARGIN;
            // A negative count means the free space is unknown, and then the carrier is kept
            // rather than skipped.
            if (free >= 0 && free < needed) {
                p.notes.push_back(c.label + ": skipped: " + megabytes(free) + " free, the stream needs "
                    + megabytes(needed));
                continue;
            }
        }
        p.contenders.push_back(pair_through(contender::kind::carrier, c.label, c));
    }
    for (const std::string& command : opt.vias) {
        const carrier c = via_carrier(command);
        p.contenders.push_back(pair_through(contender::kind::carrier, c.label, c));
    }

    if (!opt.remote.empty()) {
        // The probe comes before any remote contender is added, so an unusable host shows up now
        // and not after minutes of local rounds.
        if (const std::string why = probe_remote(opt, p.remote_version); !why.empty()) {
            result.error = why;
            return result;
        }
        // Sides started over ssh stay unpinned, since the local processor choice would bind just
        // the ssh client.
        const side ssh_drain{over_ssh(opt, "pipedrain"), "-"};
        const side ssh_check{over_ssh(opt, "pipebench check"), "-"};
        const side ssh_fill{over_ssh(opt, "pipefill"), "-"};
        p.contenders.push_back(
            {contender::kind::remote, "to " + opt.remote, pipe, {fill}, {ssh_drain}, {ssh_check}, true});
        p.contenders.push_back(
            {contender::kind::remote, "from " + opt.remote, pipe, {ssh_fill}, {drain}, {check}, true});
    }

    if (opt.pairs > 1) {
        contender many{contender::kind::pairs, std::to_string(opt.pairs) + " pairs at once", pipe, {}, {}, {}, true};
        const std::size_t needed = 2 * static_cast<std::size_t>(opt.pairs);
        // Separate processors need two per pair and apply only while pinning is on and --cpus is
        // absent. Three pairs need six allowed processors, and pair 0 gets allowed[0] and
        // allowed[1], pair 1 the next two. With fewer, all the pairs share the single placement
        // chosen above.
        const bool own = opt.pin && opt.cpus.empty() && allowed.size() >= needed;
        for (std::size_t i = 0; i < needed; i += 2) {
            const std::string w = own ? std::to_string(allowed[i]) : writer_cpu;
            const std::string r = own ? std::to_string(allowed[i + 1]) : reader_cpu;
            many.writers.push_back(pinned({programs.pipefill}, w));
            many.readers.push_back(pinned({programs.pipedrain}, r));
            many.checkers.push_back(pinned({programs.blockcheck}, r));
        }
        if (own)
            p.notes.push_back(many.label + ": each pair on processors of its own, "
                + processor_list(std::vector<unsigned>(allowed.begin(), allowed.begin() + static_cast<long>(needed))));
        else
            p.notes.push_back(many.label + ": the pairs share the placement above ("
                + (opt.pin && opt.cpus.empty() ? std::to_string(allowed.size()) + " processors allowed, "
                        + std::to_string(needed) + " needed for one each"
                                                : std::string("as asked"))
                + ")");
        p.contenders.push_back(std::move(many));
    }
    return result;
}

// Fills record in place. A bad check verdict is recorded but doesn't stop the contender from being
// timed, whereas a failure in a warm-up or counted round removes it from all later rounds, so each
// contender adds at most one entry to record.failures.
void measure(const plan& p, const runner& run, const options& opt, run_record& record, const progress_fn& progress)
{
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    std::vector<bool> failed(p.contenders.size(), false);
    const auto fail = [&](std::size_t i, const std::string& when, const std::string& why) {
        failed[i] = true;
        record.failures.push_back(p.contenders[i].label + ": " + when + ": " + why);
    };

    // The check is the first warm-up round: each carrier into the checker.
    if (opt.check) {
        for (std::size_t i = 0; i < p.contenders.size(); ++i) {
            const contender& c = p.contenders[i];
            if (c.checkers.empty())
                continue;
            progress("check", c.label, -1);
            const std::vector<pipeline_result> results = run.run(copies_of(c, c.checkers));
            // With several copies, the first verdict that isn't exact stands for the contender.
            std::string verdict = "ok, exact";
            for (const pipeline_result& r : results) {
                const std::string v = check_verdict(r);
                if (v != "ok, exact") {
                    verdict = v;
                    break;
                }
            }
            record.checks.push_back({c.label, verdict, verdict == "ok, exact"});
        }
    }

    const std::size_t n = p.contenders.size();
    // Length of the latest round in seconds, negative until one has finished, which makes the time
    // left unknown.
    double round_s = -1;
    // One round over every contender, starting at a different one each time.
    auto one_round = [&](std::size_t index, bool counted, const std::string& name, int left) {
        const auto round_began = clock::now();
        // Ordered by contender index, not by the order of running. The ratios are therefore added
        // in plan order whichever contender began the round, which puts the dd pair's first when
        // it runs, and auto_target relies on that.
        std::map<std::size_t, round_times> times;
        for (std::size_t step = 0; step < n; ++step) {
            // With 3 contenders and index 4 the order is 1, 2, 0. Rotating spreads any effect of
            // position within a round over all of them.
            const std::size_t i = (index + step) % n;
            if (failed[i])
                continue;
            const contender& c = p.contenders[i];
            // left includes the current round, so with 10 rounds to go and a last round of 5 s the
            // estimate is 50 s. It is not reduced as the round proceeds.
            progress(name, c.label, round_s < 0 || left < 0 ? -1 : round_s * left);
            const std::vector<pipeline_result> results = run.run(copies_of(c, c.readers));
            run_record scratch_record;
            std::string failure;
            // Warm-up figures go into a throwaway record, yet the results are still examined, so a
            // failure in warm-up counts.
            const auto t = record_round(c, results, counted ? record : scratch_record, failure);
            if (!t)
                fail(i, name, failure);
            else
                times[i] = *t;
        }
        round_s = std::chrono::duration<double>(clock::now() - round_began).count();
        // Without a time for the pair in this round there is no baseline, so no ratio is added.
        if (!counted || !times.count(0))
            return;
        const contender& pair = p.contenders[0];
        for (const auto& [i, t] : times) {
            const contender& c = p.contenders[i];
            // For the peers the pair's time is on top: 2 s against dd's 4 s gives 0.5, and below 1
            // the pair is faster. dd has just a wall time, so wall is compared with wall. For
            // carriers and remotes the pipe is underneath: 6 s against 4 s gives 1.5, a slower
            // carrier.
            if (c.what == contender::kind::dd)
                record.add_ratio(pair.label, "the " + c.label, times[0].wall_s / t.wall_s);
            else if (c.what == contender::kind::zero_copy)
                record.add_ratio(pair.label, "the " + c.label, times[0].time_s / t.time_s);
            else if (c.what != contender::kind::pair && c.what != contender::kind::pairs)
                record.add_ratio(c.label, "the pipe", t.time_s / times[0].time_s);
        }
    };

    // The check takes the place of one warm-up round: a warm-up of 2 leaves 1 here, and 0 stays 0.
    const int warmups = std::max(0, opt.warmup - (opt.check ? 1 : 0));
    for (int w = 0; w < warmups; ++w)
        one_round(static_cast<std::size_t>(w), false, "warm-up " + std::to_string(w + 1), -1);

    record.warmup = opt.warmup;
    for (int r = 0;; ++r) {
        const int total = opt.rounds_auto ? 0 : opt.rounds;
        if (std::find(failed.begin(), failed.end(), false) == failed.end()) {
            record.ended_by = "every contender failed";
            break;
        }
        if (!opt.rounds_auto && r == total) {
            record.ended_by = std::to_string(total) + " rounds, as asked";
            break;
        }
        if (opt.rounds_auto) {
            // width is empty while there are too few values for an interval, and then only the
            // time limit can end an automatic run.
            const auto width = relative_half_width(summarize(auto_target(record)));
            const std::string after = " after " + std::to_string(r) + " rounds";
            if (width && *width <= opt.precision_percent) {
                record.ended_by = "precision: +-" + fixed(*width, 1) + "%" + after;
                break;
            }
            // Tested between rounds, so a run can pass the limit by up to a round. The clock
            // started before the check, so check and warm-up use up part of the allowance.
            if (std::chrono::duration<double>(clock::now() - began).count() >= opt.max_time_s) {
                record.ended_by = "time: " + fixed(opt.max_time_s, 0) + " s passed" + after
                    + (width ? ", at +-" + fixed(*width, 1) + "%" : ", too few for an interval");
                break;
            }
        }
        record.rounds = r + 1;
        // Adding warmups carries the rotation on from where the warm-up rounds left it.
        one_round(static_cast<std::size_t>(warmups + r), true,
            "round " + std::to_string(r + 1) + (total ? " of " + std::to_string(total) : ""), total ? total - r : -1);
    }
}

// Empty until a counted round has produced something. The first series is the one created first,
// so the order in which measure adds ratios decides what is watched.
std::vector<double> auto_target(const run_record& record)
{
    if (!record.comparisons.empty())
        return record.comparisons.front().values;
    if (!record.figures.empty())
        return record.figures.front().values;
    return {};
}
