#include "measure/planner.h"

#include "measure/process.h"
#include "measure/ssh.h"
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

// What the contenders are made of, as make_plan goes: the request, the
// programs, the places and where the two sides run.
struct planning {
    const plan_request& opt;
    const helpers& programs;
    const carrier_places& places;
    plan& p;
    std::vector<unsigned> allowed;
    std::string writer_cpu = "-";
    std::string reader_cpu = "-";
    carrier pipe;

    side pinned(std::vector<std::string> argv, const std::string& cpu) const { return side{std::move(argv), cpu}; }
    side pair_writer() const { return pinned({programs.pipefill}, writer_cpu); }
    side pair_reader() const { return pinned({programs.pipedrain}, reader_cpu); }
    side check() const { return pinned({programs.blockcheck}, reader_cpu); }
    std::size_t add(contender c)
    {
        p.contenders.push_back(std::move(c));
        return p.contenders.size() - 1;
    }
    // The first contender, the pair through the pipe, is the one the others are held to.
    void compared_with_pair(std::size_t i) { p.comparisons.push_back({i, 0, quantity::drain_time}); }
};

// Where the two sides run: on the processors asked, else the first two
// allowed, or not pinned.
std::optional<problem> place(planning& at)
{
    const plan_request& opt = at.opt;
    plan& p = at.p;
    const std::vector<unsigned>& allowed = at.allowed;
    std::vector<unsigned> cpus = opt.cpus;
    for (const unsigned cpu : cpus)
        if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end())
            return problem{problem::kind::usage, "--cpus: processor " + std::to_string(cpu)
                    + " is not allowed here (allowed: " + processor_list(allowed) + ")"};
    if (opt.pin && cpus.empty() && !allowed.empty())
        cpus = allowed.size() >= 2 ? std::vector<unsigned>{allowed[0], allowed[1]} : std::vector<unsigned>{allowed[0]};
    if (!opt.pin || cpus.empty()) {
        p.placement = "not pinned: the scheduler places both sides";
        p.processors_used = 0;
        return std::nullopt;
    }
    at.writer_cpu = std::to_string(cpus.front());
    at.reader_cpu = std::to_string(cpus.back());
    if (cpus.size() == 2 && cpus[0] != cpus[1])
        p.placement = "writer on processor " + at.writer_cpu + ", reader on processor " + at.reader_cpu;
    else
        p.processors_used = 1;
    if (p.processors_used == 1)
        p.placement = "both sides on processor " + at.writer_cpu
            + (allowed.size() == 1 ? ", the only one allowed" : opt.cpus.empty() ? "" : ", as asked");
    return std::nullopt;
}

// The pair's peers: dd's pair, and the zero-copy pair as a yardstick.
void add_peers(planning& at)
{
    plan& p = at.p;
    const std::size_t pair = 0;
    const std::string dd = find_program("dd");
    if (dd.empty()) {
        p.notes.push_back("dd is not on PATH: the dd pair is left out");
    } else {
        // dd writes zeros, not the block stream: nothing to check, no report.
        const std::size_t i = at.add({.id = named_contender("dd pair"), .through = at.pipe,
            .writers = {at.pinned({dd, "if=/dev/zero", "bs=32k", "count=102400", "status=none"}, at.writer_cpu)},
            .readers = {at.pinned({dd, "of=/dev/null", "bs=32k", "status=none"}, at.reader_cpu)}, .has_report = false,
            .figures = {{quantity::wall_time}, {quantity::throughput}, {quantity::cpu_per_gb, role::writer},
                {quantity::cpu_per_gb, role::reader}}});
        p.comparisons.push_back({pair, i, quantity::wall_time});
    }
    const side zerocopy_reader = at.pinned({at.programs.zerocopy_drain}, at.reader_cpu);
    const auto yardstick = [&](const std::string& label, const carrier& through, const char* per_call) {
        contender_info id = named_contender(label);
        id.yardstick = true;
        // Its reader splices: no read of it counts the bytes.
        const std::size_t i = at.add({.id = id, .through = through,
            .writers = {at.pinned({at.programs.zerocopy_fill, per_call}, at.writer_cpu)}, .readers = {zerocopy_reader},
            .checkers = {at.check()}, .counts_bytes = false, .figures = stream_figures(false)});
        p.comparisons.push_back({pair, i, quantity::drain_time});
    };
    yardstick("zero-copy pair, default pipe", at.pipe, "32");
    // The ceiling is the fastest yardstick, and which batching is fastest
    // depends on the placement: one block a vmsplice where the reader has a
    // processor of its own, many where both sides share one. Both run in
    // every round, so the ceiling is the faster here, named by its label.
    if (const carrier_kind* big = find_carrier("pipe-1m"); big && big->unavailable(at.places).empty())
        for (const auto& [per_call, words] : ZERO_COPY_BATCHINGS)
            yardstick("zero-copy pair, pipe at pipe-max-size, " + std::string(words), make_carrier(*big, at.places), per_call);
}

// The built-in carriers asked for but the pipe, each held to the pair.
void add_carriers(planning& at)
{
    const plan_request& opt = at.opt;
    for (const carrier_kind& kind : carrier_kinds()) {
        const bool asked = opt.carriers.empty()
            || std::find(opt.carriers.begin(), opt.carriers.end(), kind.name) != opt.carriers.end();
        if (!asked || &kind == &pipe_carrier())
            continue;
        const carrier c = make_carrier(kind, at.places);
        if (const std::string why = kind.unavailable(at.places); !why.empty()) {
            at.p.notes.push_back(c.label + ": skipped: " + why);
            continue;
        }
        at.compared_with_pair(at.add({.id = named_contender(c.label), .through = c, .writers = {at.pair_writer()},
            .readers = {at.pair_reader()}, .checkers = {at.check()}, .figures = stream_figures(c.written_first)}));
    }
}

// Each --via as a contender; their indices.
std::vector<std::size_t> add_vias(planning& at)
{
    const plan_request& opt = at.opt;
    std::vector<std::size_t> filters;
    for (std::size_t v = 0; v < opt.vias.size(); ++v) {
        const std::string& command = opt.vias[v];
        const std::string& name = v < opt.via_names.size() ? opt.via_names[v] : "";
        // Both sides on one processor: the filter too, or it would run beside
        // them on whichever processor is free and be measured with another's.
        const carrier c = via_carrier(command, unique_label(at.p, name.empty() ? "via '" + command + "'" : name),
            at.places, at.p.processors_used == 1 ? at.writer_cpu : "-");
        // A name the user gave is said as given: "the time of old", not "of the old".
        const contender_info id = name.empty() ? named_contender(c.label) : contender_info{.label = c.label, .baseline_name = c.label};
        filters.push_back(at.add({.id = id, .through = c, .writers = {at.pair_writer()}, .readers = {at.pair_reader()},
            .checkers = {at.check()}, .figures = stream_figures(false)}));
        at.compared_with_pair(filters.back());
    }
    return filters;
}

// Another build of the pair, measured as the pair is, so that two builds
// meet in the same rounds.
std::optional<problem> add_other_pairs(planning& at)
{
    for (const auto& [name, dir] : at.opt.other_pairs) {
        std::string missing;
        const std::string other_writer = program_in(dir, "pipefill", missing);
        const std::string other_reader = other_writer.empty() ? "" : program_in(dir, "pipedrain", missing);
        if (other_reader.empty())
            return problem{problem::kind::usage, "--pair " + name + "=" + dir + ": " + missing};
        if (unique_label(at.p, name) != name)
            return problem{problem::kind::usage, "--pair " + name + "=" + dir + ": " + name + " names another contender"};
        at.compared_with_pair(at.add({.id = {.label = name, .baseline_name = name}, .through = at.pipe,
            .writers = {at.pinned({other_writer}, at.writer_cpu)}, .readers = {at.pinned({other_reader}, at.reader_cpu)},
            .checkers = {at.check()}, .figures = pair_figures()}));
    }
    return std::nullopt;
}

// The stream to --remote's host and from it, over ssh.
void add_remote(planning& at)
{
    const plan_request& opt = at.opt;
    const side remote_reader{over_ssh(opt.ssh, opt.remote, "pipedrain"), "-"};
    const side remote_check{over_ssh(opt.ssh, opt.remote, "pipebench check"), "-"};
    const side remote_writer{over_ssh(opt.ssh, opt.remote, "pipefill"), "-"};
    // Toward the host the local reader is ssh, whose reads are more than the stream.
    contender toward{.id = named_contender("to " + opt.remote), .through = at.pipe, .writers = {at.pair_writer()},
        .readers = {remote_reader}, .checkers = {remote_check}, .counts_bytes = false, .figures = stream_figures(false)};
    toward.reader_logs_in = true;
    at.compared_with_pair(at.add(std::move(toward)));
    at.compared_with_pair(at.add({.id = named_contender("from " + opt.remote), .through = at.pipe, .writers = {remote_writer},
        .readers = {at.pair_reader()}, .checkers = {at.check()}, .writer_word = "ssh", .figures = stream_figures(false)}));
}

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

plan_result plan_placed(const plan_request& opt, const helpers& programs, const carrier_places& places);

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
    planning at{opt, programs, places, p, allowed_processors(), "-", "-", make_carrier(pipe_carrier(), places)};
    if ((result.error = place(at)))
        return result;
    at.add({.id = {.label = "pipefill | pipedrain", .baseline_name = "the pipe", .writer_name = "pipefill",
                .reader_name = "pipedrain"},
        .through = at.pipe, .writers = {at.pair_writer()}, .readers = {at.pair_reader()}, .checkers = {at.check()},
        .figures = pair_figures()});
    if (opt.peers)
        add_peers(at);
    add_carriers(at);
    const std::vector<std::size_t> filters = add_vias(at);
    if ((result.error = add_other_pairs(at)))
        return result;
    if (!opt.remote.empty())
        add_remote(at);
    const placing where{at.allowed, at.writer_cpu, at.reader_cpu, opt.pin && opt.cpus.empty()};
    if (opt.pairs > 1) {
        std::string note;
        at.add(pairs_at_once(opt.pairs, std::to_string(opt.pairs) + " pairs at once", programs, at.pipe, where, note));
        p.notes.push_back(note);
    }
    if ((result.error = add_sweeps(p, opt.sweeps, {programs, places, where})))
        return result;
    if (!opt.baseline.empty()) {
        if ((result.error = compare_with(p, opt.baseline)))
            return result;
        mark_beside(p, filters);
    }
    return result;
}

} // namespace

std::optional<problem> probe_remote(plan& p, const plan_request& opt)
{
    if (opt.remote.empty())
        return std::nullopt;
    const package_probe there = probe_package(opt.ssh, opt.remote, "--remote " + opt.remote + ": ");
    p.remote_version = there.version;
    if (!there.why_not.empty())
        return problem{problem::kind::failure, there.why_not};
    for (contender& c : p.contenders)
        if (c.reader_logs_in)
            c.untimed_login_s = there.took_s;
    return std::nullopt;
}
