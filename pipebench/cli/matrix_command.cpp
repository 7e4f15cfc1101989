#include "cli/matrix_command.h"

#include "analysis/matrix_reading.h"
#include "cli/measured_run.h"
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
#include "measure/interruption.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <optional>

namespace {

// The matrix's part of the driver: the hosts asked and their cells planned,
// the rounds through a watch on the cells, what TCP said after them.
class host_matrix : public measured_command {
public:
    explicit host_matrix(const options& opt) : opt_(opt) {}

    std::string lacks(const helpers& programs, const std::string& missing) const override
    {
        return programs.launch.empty() ? missing : "";
    }

    std::variant<plan, int> make_plan(
        const helpers&, const std::string& scratch_dir, run_record& record, progress_line& progress) override;

    runner& rounds_through(process_runner& runs, const plan& p, run_record& record, progress_line& progress) override
    {
        const double began = steady_seconds();
        // How long a round takes, said once the first round has run: before the
        // rounds spend a budget that cannot give what was asked.
        between_hosts_.emplace(runs, scratch_dir_);
        watch_.emplace(*between_hosts_, p, [this, &p, &record, &progress, began](double round_s) {
            const budget b = budget_of(round_s, slots_of(p).size(), opt_.rounds, steady_seconds() - began);
            progress.clear();
            // This line is the run's estimate: the rounds' own, from the check
            // alone, would leave out the cells measured alone.
            progress.told_how_long();
            if (!opt_.rounds.quiet)
                std::fprintf(stderr, "pipebench: matrix: %s%s\n", b.line.c_str(),
                    b.long_run ? "; Ctrl+C stops it and keeps what was measured" : "");
            if (!b.warning.empty()) {
                std::fprintf(stderr, "pipebench: matrix: %s\n", b.warning.c_str());
                record.notes.push_back(b.warning);
            }
        });
        plan_ = &p;
        return *watch_;
    }

    std::vector<std::string> after_rounds(run_record& record) override
    {
        connections_.reset();
        record.tcp = watch_->tcp();
        for (const std::string& note : tcp_notes(record))
            record.notes.push_back(note);
        for (const auto& [i, refused] : watch_->refused())
            record.notes.push_back(plan_->contenders[i].id.label + ": its receiver refused " + std::to_string(refused)
                + (refused == 1 ? " connection" : " connections") + " that gave no secret");
        std::vector<std::string> failed = matrix_failure_lines(record);
        const std::vector<std::string> cells = failure_lines(record);
        failed.insert(failed.end(), cells.begin(), cells.end());
        return failed;
    }

    void release() override { connections_.reset(); }

private:
    const options& opt_;
    // One connection to each host for all its cells, ended before the views.
    std::optional<shared_connections> connections_;
    std::string scratch_dir_;
    std::optional<cell_runner> between_hosts_; // the cells' streams, through the local runner
    std::optional<cell_watch> watch_;
    const plan* plan_ = nullptr;
};

std::variant<plan, int> host_matrix::make_plan(
    const helpers&, const std::string& scratch_dir, run_record& record, progress_line& progress)
{
    const std::string ssh = matrix_ssh(opt_.hosts.ssh);
    progress.show("asking", "every host");
    // HOST=ADDR: ssh goes to HOST, the stream to and from ADDR.
    std::vector<std::string> destinations;
    std::vector<std::string> stream_addresses;
    for (const std::string& word : opt_.hosts.names) {
        const host_word w = split_host(word);
        destinations.push_back(w.destination);
        stream_addresses.push_back(w.stream_address);
    }
    record.hosts = preflight(destinations, ssh);
    // An inventory's name for a host is what the views call it; ssh still goes
    // to the destination.
    for (std::size_t i = 0; i < record.hosts.size() && i < opt_.hosts.names.size(); ++i)
        if (const auto label = opt_.hosts.labels.find(opt_.hosts.names[i]); label != opt_.hosts.labels.end()) {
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
    scratch_dir_ = scratch_dir;
    connections_.emplace(ssh, record.hosts, scratch_dir);
    const std::string ports = opt_.matrix.ports.low
        ? std::to_string(opt_.matrix.ports.low) + "-" + std::to_string(opt_.matrix.ports.high) : std::string();
    return matrix_plan(record.hosts, connections_->ssh(), record, opt_.matrix.at_once, ports, opt_.matrix.link_ceilings);
}

} // namespace

// pipebench matrix: each host to each other host, cells that share no host at once.
int run_matrix(const options& opt, int argc, char** argv)
{
    host_matrix command(opt);
    return drive(command, opt, argc, argv);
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

