#include "cli/matrix_command.h"

#include "analysis/matrix_reading.h"
#include "cli/outputs.h"
#include "cli/progress.h"
#include "cli/run_command.h"
#include "cli/status.h"
#include "hosts/cell_runner.h"
#include "hosts/cell_watch.h"
#include "hosts/connections.h"
#include "hosts/hostlink.h"
#include "hosts/inventory.h"
#include "hosts/matrix_plan.h"
#include "hosts/preflight.h"
#include "measure/machine.h"
#include "measure/process.h"
#include "measure/process_runner.h"
#include "measure/rounds.h"
#include "measure/scratch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <optional>

// pipebench matrix: each host to each other host, cells that share no host at once.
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
    // HOST=ADDR: ssh goes to HOST, the stream to and from ADDR.
    std::vector<std::string> destinations;
    std::vector<std::string> stream_addresses;
    for (const std::string& word : opt.hosts) {
        const host_word w = split_host(word);
        destinations.push_back(w.destination);
        stream_addresses.push_back(w.stream_address);
    }
    record.hosts = preflight(destinations, ssh);
    // An inventory's name for a host is what the views call it; ssh still goes
    // to the destination.
    for (std::size_t i = 0; i < record.hosts.size() && i < opt.hosts.size(); ++i)
        if (const auto label = opt.host_labels.find(opt.hosts[i]); label != opt.host_labels.end()) {
            record.hosts[i].destination = record.hosts[i].name;
            record.hosts[i].name = label->second;
        }
    for (std::size_t i = 0; i < record.hosts.size() && i < stream_addresses.size(); ++i)
        if (!stream_addresses[i].empty() && record.hosts[i].state == host_state::ok)
            record.hosts[i].address = stream_addresses[i];
    progress.clear();
    if (const int sig = scratch::caught_signal()) {
        std::fprintf(stderr, "pipebench: matrix: interrupted by %s while asking the hosts: no cell was measured\n",
            signal_name(sig).c_str());
        return 128 + sig;
    }
    // A cell between two names of one host crosses no link.
    if (const auto twice = one_host_twice(record.hosts))
        return usage_error("matrix: " + *twice);
    // One connection to each host for all its cells, ended before the views.
    std::optional<shared_connections> connections(std::in_place, ssh, record.hosts, scratch_dir);
    const std::string ports = opt.port_low
        ? std::to_string(opt.port_low) + "-" + std::to_string(opt.port_high) : std::string();
    const plan p = matrix_plan(record.hosts, connections->ssh(), record, opt.at_once, ports, opt.link_ceilings);
    describe_run(record, opt, p, argc, argv);

    // A matrix measures from here as a run does: one at a time on this machine.
    if (const auto status = lock_machine(opt, record))
        return *status;

    process_runner runs(programs, scratch_dir);
    if (progress.live())
        runs.watch_readers([&](const std::vector<pid_t>& launchers) { progress.readers(launchers); });
    cell_runner between_hosts(runs, scratch_dir);
    const double began = steady_seconds();
    // How long a round takes, said once the first pass has run: before the
    // rounds spend a budget that cannot give what was asked.
    cell_watch watch(between_hosts, p, [&](double round_s) {
        const budget b = budget_of(round_s, slots_of(p).size(), opt, steady_seconds() - began);
        progress.clear();
        // This line is the run's estimate: the rounds' own, from the check
        // alone, would leave out the cells measured alone.
        progress.told_how_long();
        if (!opt.quiet)
            std::fprintf(stderr, "pipebench: matrix: %s%s\n", b.line.c_str(),
                b.long_run ? "; Ctrl+C stops it and keeps what was measured" : "");
        if (!b.warning.empty()) {
            std::fprintf(stderr, "pipebench: matrix: %s\n", b.warning.c_str());
            record.notes.push_back(b.warning);
        }
    });
    measure(p, watch, opt, record, [&](const progress_step& step) {
        progress.show(step,
            opt.rounds_auto && step.what == progress_step::stage::counted ? precision_reached(p, record) : std::nullopt);
    });
    progress.clear();
    connections.reset();
    record.tcp = watch.tcp();
    for (const std::string& note : tcp_notes(record))
        record.notes.push_back(note);
    for (const auto& [i, refused] : watch.refused())
        record.notes.push_back(p.contenders[i].id.label + ": its receiver refused " + std::to_string(refused)
            + (refused == 1 ? " connection" : " connections") + " that gave no secret");

    std::vector<std::string> failed = matrix_failure_lines(record);
    const std::vector<std::string> cells = failure_lines(record);
    failed.insert(failed.end(), cells.begin(), cells.end());
    return tell(opt, record, failed);
}

namespace {

// Why a stream address cannot be one host's own: "" if it can.
std::string not_a_hosts_address(const endpoint& e)
{
    if (e.address.ss_family == AF_INET) {
        const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(&e.address)->sin_addr.s_addr);
        if (a == 0)
            return "the unspecified address";
        if (a == 0xffffffffu)
            return "the broadcast address";
        if ((a >> 28) == 0xe)
            return "a multicast address";
        return "";
    }
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&e.address)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a))
        return "the unspecified address";
    if (IN6_IS_ADDR_MULTICAST(&a))
        return "a multicast address";
    return "";
}

} // namespace

// Two hosts at least, each once, none that ssh would take for an option.
std::string matrix_hosts_error(const std::vector<std::string>& hosts)
{
    if (hosts.size() < 2)
        return "matrix: needs two hosts at least";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const host_word w = split_host(hosts[i]);
        if (const std::string why = not_a_destination(w.destination); !why.empty())
            return "matrix: " + why + ": " + hosts[i];
        if (hosts[i].find('=') != std::string::npos && !parse_address(w.stream_address))
            return "matrix: not HOST=ADDR with a numeric address: " + hosts[i];
        if (hosts[i].find('=') != std::string::npos)
            if (const std::string why = not_a_hosts_address(*parse_address(w.stream_address)); !why.empty())
                return "matrix: HOST=ADDR with " + why + ", which no host listens on alone: " + hosts[i];
        if (std::find(hosts.begin(), hosts.begin() + static_cast<long>(i), hosts[i]) != hosts.begin() + static_cast<long>(i))
            return "matrix: " + hosts[i] + " is named twice";
    }
    return "";
}

