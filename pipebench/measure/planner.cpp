#include "measure/planner.h"

#include "measure/process.h"
#include "measure/scratch.h"
#include "measure/sweeps.h"
#include "model/units.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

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

std::vector<std::string> over_ssh(const plan_request& opt, const std::string& command)
{
    return ::over_ssh(opt.ssh, opt.remote, command);
}

// The remote package: its version, or why it cannot be used.
std::string probe_remote(const plan_request& opt, std::string& version, double& took_s)
{
    // 127: a program is missing there, as a shell says of a command it cannot find.
    const std::string probe = "for p in pipefill pipedrain pipebench; do command -v $p >/dev/null || exit 127; done;"
                              " pipebench --version";
    pipe_ends out;
    pipe_ends err;
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = scratch::spawn(over_ssh(opt, probe), {CLOSED, out.write, err.write}, true);
    out.close_write();
    err.close_write();
    scratch::arm_deadline(PROBE_TIMEOUT_S);
    version = read_all(out.read);
    const std::string said = read_all(err.read);
    const int status = scratch::reap(pid);
    const bool late = scratch::disarm_deadline();
    took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    while (!version.empty() && version.back() == '\n')
        version.pop_back();
    version = excerpt(version);
    const std::string host = "--remote " + opt.remote + ": ";
    const std::string told = said.empty() ? "" : ": " + excerpt(said);
    if (late)
        return host + "no answer within " + fixed(PROBE_TIMEOUT_S, 0) + " s with '" + opt.ssh + "'";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 255) {
        const std::string hint = host_key_unknown(said) ? ssh_hint(said, opt.remote, known_hosts_for(opt.ssh, opt.remote)) : "";
        return host + "cannot reach it with '" + opt.ssh + "'" + told + (hint.empty() ? "" : ": " + hint);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return host + "the package is not installed there (pipefill, pipedrain and pipebench must be on its PATH)";
    return host + "'" + opt.ssh + "' "
        + (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                             : "was killed by " + std::string(strsignal(WTERMSIG(status))))
        + told;
}

// The figures of a pipeline drained by pipedrain, or written whole first.
std::vector<figure_spec> stream_figures(bool written_first)
{
    std::vector<figure_spec> f;
    if (written_first)
        f = {{quantity::write_time}, {quantity::write_throughput}};
    f.insert(f.end(), {{quantity::drain_time}, {quantity::throughput}});
    return f;
}

// What the pair records, and another build of it.
std::vector<figure_spec> pair_figures()
{
    return {{quantity::drain_time}, {quantity::wall_time}, {quantity::throughput}, {quantity::cpu_per_gb, role::writer},
        {quantity::cpu_per_gb, role::reader}, {quantity::user_cpu, role::writer}, {quantity::user_cpu, role::reader},
        {quantity::peak_resident, role::writer}, {quantity::peak_resident, role::reader},
        {quantity::start_reading, role::reader}};
}

// name in dir: a build tree (dir/name/name), an install prefix (dir/bin/name)
// or the folder of the programs itself (dir/name); "" and why not.
std::string program_in(const std::string& dir, const std::string& name, std::string& missing)
{
    for (const std::string& path : {dir + "/" + name + "/" + name, dir + "/bin/" + name, dir + "/" + name}) {
        struct stat st{};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
            return path;
    }
    missing = "no " + name + " there (" + dir + "/" + name + "/" + name + ", " + dir + "/bin/" + name + " or " + dir + "/"
        + name + ")";
    return "";
}

bool records(const contender& c, quantity q)
{
    return std::any_of(c.figures.begin(), c.figures.end(), [q](const figure_spec& f) { return f.what == q && f.who == role::whole; });
}

// Every other contender against the one labelled baseline, round by round: by
// drain time where both record one, else by wall time.
std::optional<problem> compare_with(plan& p, const std::string& label)
{
    std::size_t b = p.contenders.size();
    std::string labels;
    for (std::size_t i = 0; i < p.contenders.size(); ++i) {
        if (p.contenders[i].id.label == label)
            b = i;
        labels += (labels.empty() ? "" : ", ") + p.contenders[i].id.label;
    }
    if (b == p.contenders.size())
        return problem{problem::kind::usage, "--baseline " + label + ": no contender is called so (" + labels + ")"};
    p.comparisons.clear();
    const contender& base = p.contenders[b];
    for (std::size_t i = 0; i < p.contenders.size(); ++i) {
        const contender& c = p.contenders[i];
        if (i == b)
            continue;
        if (records(c, quantity::drain_time) && records(base, quantity::drain_time))
            p.comparisons.push_back({i, b, quantity::drain_time});
        else if (records(c, quantity::wall_time) && records(base, quantity::wall_time))
            p.comparisons.push_back({i, b, quantity::wall_time});
    }
    p.baseline = b;
    p.baseline_asked = true;
    return std::nullopt;
}

// Under --baseline a gate holds the contenders the user named to it: where
// the baseline is a --via filter, the other filters; the pair through the pipe
// and the carriers only stand beside them (--carrier pipe is how a run of
// filters leaves the other carriers out), and their rows against the
// baseline are nobody's question.
void mark_beside(plan& p, const std::vector<std::size_t>& filters)
{
    if (std::find(filters.begin(), filters.end(), p.baseline) == filters.end())
        return;
    for (std::size_t i = 0; i < p.contenders.size(); ++i)
        if (std::find(filters.begin(), filters.end(), i) == filters.end())
            p.contenders[i].id.beside = true;
}

// The batchings the zero-copy pair at pipe-max-size is tried with: the
// argument of zerocopy_fill and the words of its label.
constexpr std::pair<const char*, const char*> ZERO_COPY_BATCHINGS[] = {
    {"1", "1 block a vmsplice"}, {"32", "32 blocks a vmsplice"}};

} // namespace

namespace {

plan_result plan_placed(const plan_request& opt, const helpers& programs, const carrier_places& places);

// The duet's slots: the baseline with the first contender held to it (one
// the user named before one beside them), the rest two by two.
std::vector<std::vector<std::size_t>> duet_slots(const plan& p)
{
    std::vector<std::size_t> order{p.baseline};
    for (const bool beside : {false, true})
        for (std::size_t i = 0; i < p.contenders.size(); ++i)
            if (i != p.baseline && p.contenders[i].id.beside == beside)
                order.push_back(i);
    std::vector<std::vector<std::size_t>> slots;
    for (std::size_t i = 0; i < order.size(); i += 2)
        slots.push_back(i + 1 < order.size() ? std::vector<std::size_t>{order[i], order[i + 1]}
                                             : std::vector<std::size_t>{order[i]});
    return slots;
}

} // namespace

plan_result make_plan(const plan_request& opt, const helpers& programs, const carrier_places& places)
{
    if (!opt.duet)
        return plan_placed(opt, programs, places);
    if (opt.cpus.empty() || !opt.pin)
        return {{}, problem{problem::kind::usage, "--duet: takes --cpus A,B (a processor for each contender at once) or --cpus A (both on A)"}};
    if (!opt.remote.empty())
        return {{}, problem{problem::kind::usage, "--duet: a remote direction cannot run on a processor of this machine"}};
    // The plan twice, whole on A and whole on B: the same contenders, placed apart.
    plan_request on = opt;
    on.cpus = {opt.cpus[0]};
    plan_result result = plan_placed(on, programs, places);
    on.cpus = {opt.cpus.back()};
    plan_result other = plan_placed(on, programs, places);
    if (result.error || other.error)
        return result.error ? result : other;
    plan& p = result.p;
    p.slots = duet_slots(p);
    // The first of each slot on A, the second on B; in the second half the other way.
    p.exchanged = std::move(other.p.contenders);
    for (const std::vector<std::size_t>& slot : p.slots)
        for (std::size_t k = 1; k < slot.size(); ++k)
            std::swap(p.contenders[slot[k]], p.exchanged[slot[k]]);
    // On one processor the two share it, and whatever else runs there, alike.
    p.placement = opt.cpus.front() == opt.cpus.back()
        ? "duet: two contenders at once, both whole on processor " + std::to_string(opt.cpus[0])
        : "duet: two contenders at once, each whole on a processor of its own (" + std::to_string(opt.cpus[0]) + " and "
            + std::to_string(opt.cpus[1]) + "), exchanged in each round's second half";
    return result;
}

namespace {

plan_result plan_placed(const plan_request& opt, const helpers& programs, const carrier_places& places)
{
    plan_result result;
    plan& p = result.p;

    // Where the two sides run.
    const std::vector<unsigned> allowed = allowed_processors();
    std::vector<unsigned> cpus = opt.cpus;
    for (const unsigned cpu : cpus) {
        if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
            result.error = problem{problem::kind::usage, "--cpus: processor " + std::to_string(cpu)
                    + " is not allowed here (allowed: " + processor_list(allowed) + ")"};
            return result;
        }
    }
    if (opt.pin && cpus.empty() && !allowed.empty())
        cpus = allowed.size() >= 2 ? std::vector<unsigned>{allowed[0], allowed[1]} : std::vector<unsigned>{allowed[0]};
    std::string writer_cpu = "-";
    std::string reader_cpu = "-";
    if (!opt.pin || cpus.empty()) {
        p.placement = "not pinned: the scheduler places both sides";
        p.processors_used = 0;
    } else {
        writer_cpu = std::to_string(cpus.front());
        reader_cpu = std::to_string(cpus.back());
        if (cpus.size() == 2 && cpus[0] != cpus[1])
            p.placement = "writer on processor " + writer_cpu + ", reader on processor " + reader_cpu;
        else
            p.processors_used = 1;
        if (p.processors_used == 1)
            p.placement = "both sides on processor " + writer_cpu
                + (allowed.size() == 1 ? ", the only one allowed" : opt.cpus.empty() ? "" : ", as asked");
    }
    const auto pinned = [](std::vector<std::string> argv, const std::string& cpu) { return side{std::move(argv), cpu}; };
    const side fill = pinned({programs.pipefill}, writer_cpu);
    const side drain = pinned({programs.pipedrain}, reader_cpu);
    const side check = pinned({programs.blockcheck}, reader_cpu);
    const carrier pipe = make_carrier(pipe_carrier(), places);
    const std::size_t pair = 0;
    const auto add = [&p](contender c) {
        p.contenders.push_back(std::move(c));
        return p.contenders.size() - 1;
    };
    const auto compared_with_pair = [&](std::size_t i) { p.comparisons.push_back({i, pair, quantity::drain_time}); };

    add({.id = {.label = "pipefill | pipedrain", .baseline_name = "the pipe", .writer_name = "pipefill", .reader_name = "pipedrain"},
        .through = pipe, .writers = {fill}, .readers = {drain}, .checkers = {check}, .figures = pair_figures()});

    if (opt.peers) {
        const std::string dd = find_program("dd");
        if (dd.empty()) {
            p.notes.push_back("dd is not on PATH: the dd pair is left out");
        } else {
            // dd writes zeros, not the block stream: nothing to check, no report.
            const std::size_t i = add({.id = named_contender("dd pair"), .through = pipe,
                .writers = {pinned({dd, "if=/dev/zero", "bs=32k", "count=102400", "status=none"}, writer_cpu)},
                .readers = {pinned({dd, "of=/dev/null", "bs=32k", "status=none"}, reader_cpu)}, .has_report = false,
                .figures = {{quantity::wall_time}, {quantity::throughput}, {quantity::cpu_per_gb, role::writer},
                    {quantity::cpu_per_gb, role::reader}}});
            p.comparisons.push_back({pair, i, quantity::wall_time});
        }
        const side zero_drain = pinned({programs.zerocopy_drain}, reader_cpu);
        const auto yardstick = [&](const std::string& label, const carrier& through, const char* per_call) {
            contender_info id = named_contender(label);
            id.yardstick = true;
            // Its reader splices: no read of it counts the bytes.
            const std::size_t i = add({.id = id, .through = through,
                .writers = {pinned({programs.zerocopy_fill, per_call}, writer_cpu)}, .readers = {zero_drain},
                .checkers = {check}, .counts_bytes = false, .figures = stream_figures(false)});
            p.comparisons.push_back({pair, i, quantity::drain_time});
        };
        yardstick("zero-copy pair, default pipe", pipe, "32");
        // The ceiling is the fastest yardstick, and which batching is fastest
        // depends on the placement: one block a vmsplice where the reader has a
        // processor of its own, many where both sides share one. Both run in
        // every round, so the ceiling is the faster here, named by its label.
        if (const carrier_kind* big = find_carrier("pipe-1m"); big && big->unavailable(places).empty())
            for (const auto& [per_call, words] : ZERO_COPY_BATCHINGS)
                yardstick("zero-copy pair, pipe at pipe-max-size, " + std::string(words), make_carrier(*big, places), per_call);
    }

    for (const carrier_kind& kind : carrier_kinds()) {
        const bool asked = opt.carriers.empty()
            || std::find(opt.carriers.begin(), opt.carriers.end(), kind.name) != opt.carriers.end();
        if (!asked || &kind == &pipe_carrier())
            continue;
        const carrier c = make_carrier(kind, places);
        if (const std::string why = kind.unavailable(places); !why.empty()) {
            p.notes.push_back(c.label + ": skipped: " + why);
            continue;
        }
        compared_with_pair(
            add({.id = named_contender(c.label), .through = c, .writers = {fill}, .readers = {drain}, .checkers = {check},
                .figures = stream_figures(c.written_first)}));
    }
    std::vector<std::size_t> filters; // the contenders of --via
    for (std::size_t v = 0; v < opt.vias.size(); ++v) {
        const std::string& command = opt.vias[v];
        const std::string& name = v < opt.via_names.size() ? opt.via_names[v] : "";
        // Both sides on one processor: the filter too, or it would run beside
        // them on whichever processor is free and be measured with another's.
        const carrier c = via_carrier(command, unique_label(p, name.empty() ? "via '" + command + "'" : name), places,
            p.processors_used == 1 ? writer_cpu : "-");
        // A name the user gave is said as given: "the time of old", not "of the old".
        const contender_info id = name.empty() ? named_contender(c.label) : contender_info{.label = c.label, .baseline_name = c.label};
        filters.push_back(add({.id = id, .through = c, .writers = {fill}, .readers = {drain}, .checkers = {check},
            .figures = stream_figures(false)}));
        compared_with_pair(filters.back());
    }

    // Another build of the pair, measured as the pair is, so that two builds
    // meet in the same rounds.
    for (const auto& [name, dir] : opt.other_pairs) {
        std::string missing;
        const std::string other_fill = program_in(dir, "pipefill", missing);
        const std::string other_drain = other_fill.empty() ? "" : program_in(dir, "pipedrain", missing);
        if (other_drain.empty()) {
            result.error = problem{problem::kind::usage, "--pair " + name + "=" + dir + ": " + missing};
            return result;
        }
        if (unique_label(p, name) != name) {
            result.error = problem{problem::kind::usage, "--pair " + name + "=" + dir + ": " + name + " names another contender"};
            return result;
        }
        compared_with_pair(add({.id = {.label = name, .baseline_name = name}, .through = pipe,
            .writers = {pinned({other_fill}, writer_cpu)}, .readers = {pinned({other_drain}, reader_cpu)},
            .checkers = {check}, .figures = pair_figures()}));
    }

    if (!opt.remote.empty()) {
        double login_s = 0;
        if (const std::string why = probe_remote(opt, p.remote_version, login_s); !why.empty()) {
            result.error = problem{problem::kind::failure, why};
            return result;
        }
        const side ssh_drain{over_ssh(opt, "pipedrain"), "-"};
        const side ssh_check{over_ssh(opt, "pipebench check"), "-"};
        const side ssh_fill{over_ssh(opt, "pipefill"), "-"};
        // Toward the host the local reader is ssh, whose reads are more than the stream.
        compared_with_pair(add({.id = named_contender("to " + opt.remote), .through = pipe, .writers = {fill},
            .readers = {ssh_drain}, .checkers = {ssh_check}, .counts_bytes = false, .figures = stream_figures(false),
            .untimed_login_s = login_s}));
        compared_with_pair(add({.id = named_contender("from " + opt.remote), .through = pipe, .writers = {ssh_fill},
            .readers = {drain}, .checkers = {check}, .writer_word = "ssh", .figures = stream_figures(false)}));
    }

    const placing where{allowed, writer_cpu, reader_cpu, opt.pin && opt.cpus.empty()};
    if (opt.pairs > 1) {
        std::string note;
        add(pairs_at_once(opt.pairs, std::to_string(opt.pairs) + " pairs at once", programs, pipe, where, note));
        p.notes.push_back(note);
    }
    if (auto trouble = add_sweeps(p, opt.sweeps, {programs, places, where})) {
        result.error = std::move(trouble);
        return result;
    }
    if (!opt.baseline.empty()) {
        if (auto trouble = compare_with(p, opt.baseline)) {
            result.error = std::move(trouble);
            return result;
        }
        mark_beside(p, filters);
    }
    return result;
}

} // namespace

std::string known_hosts_for(const std::string& ssh, const std::string& host)
{
    // -G prints the configuration ssh would use for host, and connects nowhere.
    pipe_ends out;
    const pid_t pid = scratch::spawn({"/bin/sh", "-c", "exec " + ssh + " -G \"$@\"", "sh", host}, {CLOSED, out.write, CLOSED}, true);
    out.close_write();
    scratch::arm_deadline(10);
    const std::string config = read_all(out.read);
    const int status = scratch::reap(pid);
    const bool late = scratch::disarm_deadline();
    const std::string file = known_hosts_in(config);
    if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || file.empty())
        return DEFAULT_KNOWN_HOSTS;
    // Under the home directory, as the user would write it.
    const char* home = std::getenv("HOME");
    const std::string under = home && *home ? std::string(home) + "/" : "";
    return !under.empty() && file.rfind(under, 0) == 0 ? "~/" + file.substr(under.size()) : file;
}
