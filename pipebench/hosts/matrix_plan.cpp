#include "hosts/matrix_plan.h"

namespace {

// ADDR:PORT, an IPv6 address in brackets.
std::string address_and_port(const std::string& address, unsigned port)
{
    const std::string a = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return a + ":" + std::to_string(port);
}

} // namespace

plan matrix_plan(const std::vector<host_info>& hosts, const std::string& ssh, std::vector<matrix_cell>& cells)
{
    plan p;
    p.placement = "each cell alone: no host is in two cells at once";
    p.processors_used = 0;
    p.each_contender_precise = true;
    std::vector<std::vector<std::size_t>> index(hosts.size(), std::vector<std::size_t>(hosts.size(), NO_CONTENDER));
    for (std::size_t from = 0; from < hosts.size(); ++from) {
        for (std::size_t to = 0; to < hosts.size(); ++to) {
            if (from == to)
                continue;
            matrix_cell cell{from, to, NO_CONTENDER};
            const host_info& a = hosts[from];
            const host_info& b = hosts[to];
            if (a.state == host_state::ok && b.state == host_state::ok) {
                const std::string label = cell_label(a.name, b.name);
                const std::string receive = "pipebench receive --on " + b.address + " --from " + a.address;
                host_link link;
                link.receiver = over_ssh(ssh, b.name, receive);
                link.checker = over_ssh(ssh, b.name, receive + " --check");
                link.sender = [ssh, host = a.name, address = b.address](unsigned port) {
                    return over_ssh(ssh, host, "pipebench send " + address_and_port(address, port));
                };
                carrier between;
                between.label = "TCP from " + a.name + " to " + b.name;
                const side sender{link.sender(0)};
                const side receiver{link.receiver};
                const side checker{link.checker};
                between.link = std::move(link);
                // receive counts the bytes itself and fails a short stream.
                contender c{{label, label, "", "", false}, std::move(between), {sender}, {receiver}, {checker}, true,
                    false, "the sender on " + a.name, {{quantity::drain_time}, {quantity::throughput}}};
                p.contenders.push_back(std::move(c));
                cell.contender = p.contenders.size() - 1;
                index[from][to] = cell.contender;
            }
            cells.push_back(cell);
        }
    }
    // Each way against the other: a link slower one way than back.
    for (std::size_t from = 0; from < hosts.size(); ++from)
        for (std::size_t to = from + 1; to < hosts.size(); ++to)
            if (index[from][to] != NO_CONTENDER && index[to][from] != NO_CONTENDER)
                p.comparisons.push_back({index[from][to], index[to][from], quantity::drain_time});
    return p;
}

