#include "hosts/matrix_plan.h"

#include "measure/ssh.h"

#include <algorithm>
#include <memory>

namespace {

// ADDR:PORT, an IPv6 address in brackets.
std::string address_and_port(const std::string& address, unsigned port)
{
    const std::string a = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return a + ":" + std::to_string(port);
}

// receive's options for the peer's address and for checking as every build of
// receive takes them: builds that know only these report the same version as
// those that also take --peer and --checker, so no answer of a host tells them
// apart.
constexpr const char* RECEIVE_PEER = "--from";
constexpr const char* RECEIVE_CHECKER = "--check";

// The cell, or with ceiling its link's ceiling: the same path, the stream
// memory to memory (send and receive --link-ceiling), not checked.
contender cell_contender(
    const host_info& a, const host_info& b, const std::string& ssh, const std::string& ports, bool ceiling = false)
{
    const std::string label = cell_label(a.name, b.name) + (ceiling ? LINK_CEILING_SUFFIX : "");
    const std::string receive = "pipebench receive --on " + b.address + " " + RECEIVE_PEER + " " + a.address
        + (ports.empty() ? "" : " --ports " + ports);
    const std::string tcp = std::string(ceiling ? " --link-ceiling" : "") + " --tcp-info";
    auto link = std::make_shared<host_link>();
    link->receiver = over_ssh(ssh, b.ssh_destination(), receive + tcp);
    link->checker = over_ssh(ssh, b.ssh_destination(), receive + " " + RECEIVE_CHECKER);
    // From the sender's address, the one the receiver takes connections from.
    link->sender = [ssh, host = a.ssh_destination(), address = b.address, from = a.address, tcp](unsigned port) {
        return over_ssh(ssh, host, "pipebench send " + address_and_port(address, port) + " --from " + from + tcp);
    };
    carrier between;
    between.label = "TCP from " + a.name + " to " + b.name;
    const side sender{link->sender(0)};
    const side receiver{link->receiver};
    const side checker{link->checker};
    between.elsewhere = std::move(link);
    // receive counts the bytes itself and fails a short stream.
    contender c{.id = {.label = label, .baseline_name = label}, .through = std::move(between), .writers = {sender},
        .readers = {receiver}, .checkers = {checker}, .counts_bytes = false, .writer_word = "the sender on " + a.name,
        .figures = {{quantity::drain_time}, {quantity::throughput}}};
    if (ceiling) {
        c.id.yardstick = true;
        c.checkers.clear();
    }
    return c;
}

} // namespace

std::vector<std::vector<std::pair<std::size_t, std::size_t>>> round_robin(std::size_t n, int at_once)
{
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> slots;
    if (n < 2)
        return slots;
    // The circle: one host fixed, the others turning past it; an odd number
    // gets an empty seat, whose partner sits out that turn.
    const std::size_t seats = n + n % 2;
    const std::size_t turning = seats - 1;
    for (std::size_t turn = 0; turn < turning; ++turn) {
        std::vector<std::pair<std::size_t, std::size_t>> pairs{{seats - 1, turn}};
        for (std::size_t k = 1; k < seats / 2; ++k)
            pairs.push_back({(turn + k) % turning, (turn + turning - k) % turning});
        std::vector<std::pair<std::size_t, std::size_t>> one_way, other_way;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            auto [x, y] = pairs[k];
            if (x >= n || y >= n)
                continue;
            // Each host sends in one of the two slots and receives in the other.
            if ((k + turn) % 2)
                std::swap(x, y);
            one_way.push_back({x, y});
            other_way.push_back({y, x});
        }
        for (auto* slot : {&one_way, &other_way}) {
            const std::size_t most = at_once > 0 ? static_cast<std::size_t>(at_once) : slot->size();
            for (std::size_t from = 0; from < slot->size(); from += most)
                slots.emplace_back(slot->begin() + static_cast<long>(from),
                    slot->begin() + static_cast<long>(std::min(slot->size(), from + most)));
        }
    }
    return slots;
}

std::size_t alone_count(std::size_t slots, std::size_t most_at_once)
{
    if (most_at_once < 2)
        return 0;
    // Each costs a round a slot of its own: one for every six slots, so that
    // they add a sixth to a round at most.
    return std::clamp<std::size_t>(slots / 6, 1, 3);
}

namespace {

// Each cell's contender by its hosts, or NO_CONTENDER for a cell not measured.
using cell_index = std::vector<std::vector<std::size_t>>;

// A cell each way between every two hosts; a contender for each whose hosts both answered.
cell_index add_cells(plan& p, const std::vector<host_info>& hosts, const std::string& ssh, const std::string& ports,
    run_record& record)
{
    cell_index index(hosts.size(), std::vector<std::size_t>(hosts.size(), NO_CONTENDER));
    record.cells.clear();
    for (std::size_t from = 0; from < hosts.size(); ++from) {
        for (std::size_t to = 0; to < hosts.size(); ++to) {
            if (from == to)
                continue;
            matrix_cell cell{from, to, NO_CONTENDER};
            if (hosts[from].state == host_state::ok && hosts[to].state == host_state::ok) {
                p.contenders.push_back(cell_contender(hosts[from], hosts[to], ssh, ports));
                cell.contender = p.contenders.size() - 1;
                index[from][to] = cell.contender;
            }
            record.cells.push_back(cell);
        }
    }
    // Each way against the other: a link slower one way than back.
    for (std::size_t from = 0; from < hosts.size(); ++from)
        for (std::size_t to = from + 1; to < hosts.size(); ++to)
            if (index[from][to] != NO_CONTENDER && index[to][from] != NO_CONTENDER)
                p.comparisons.push_back({index[from][to], index[to][from], quantity::drain_time});
    return index;
}

// The slots over the hosts that take part, so that every slot is full; the
// most cells a slot holds.
std::size_t add_slots(plan& p, const std::vector<host_info>& hosts, const cell_index& index, int at_once)
{
    std::vector<std::size_t> live;
    for (std::size_t h = 0; h < hosts.size(); ++h)
        if (hosts[h].state == host_state::ok)
            live.push_back(h);
    std::size_t most = 0;
    for (const auto& pairs : round_robin(live.size(), at_once)) {
        std::vector<std::size_t> slot;
        for (const auto& [x, y] : pairs)
            slot.push_back(index[live[x]][live[y]]);
        most = std::max(most, slot.size());
        p.slots.push_back(std::move(slot));
    }
    // No two cells at once: each alone in the plan's order, as before slots.
    if (most < 2)
        p.slots.clear();
    return most;
}

// A few cells alone too, each in a slot of its own right after its slot,
// spread over the round: what the cells at once cost each other (a switch
// or an uplink they share) is their ratio.
void add_alone_cells(plan& p, run_record& record, std::size_t most)
{
    record.alone_cells.clear();
    const std::size_t alone = alone_count(p.slots.size(), most);
    std::vector<std::vector<std::size_t>> slots;
    std::size_t next = 0;
    for (std::size_t s = 0; s < p.slots.size(); ++s) {
        slots.push_back(p.slots[s]);
        if (next < alone && s == next * p.slots.size() / alone && p.slots[s].size() > 1) {
            // Not the slot's first cell, which the circle's fixed host is always in.
            const std::size_t cell = p.slots[s][(1 + next) % p.slots[s].size()];
            contender c = p.contenders[cell];
            c.id.label += " alone";
            c.id.baseline_name = c.id.label;
            c.checkers.clear(); // its stream is checked as the cell
            p.contenders.push_back(std::move(c));
            const std::size_t copy = p.contenders.size() - 1;
            slots.push_back({copy});
            p.comparisons.push_back({cell, copy, quantity::drain_time});
            record.alone_cells.push_back({cell, copy});
            ++next;
        } else if (next < alone && s == next * p.slots.size() / alone) {
            ++next; // a slot of one: try the next spot
        }
    }
    p.slots = std::move(slots);
}

// Each cell's link ceiling, in the same rounds: the ceilings of a slot's
// cells at once in a slot right after it, so that they meet what the cells
// met (a switch they share) and the cell's share of its ceiling is of one
// round's conditions.
void add_link_ceilings(plan& p, const std::vector<host_info>& hosts, const std::string& ssh, const std::string& ports,
    run_record& record, bool link_ceilings)
{
    std::vector<std::size_t> ceiling_of(p.contenders.size(), NO_CONTENDER);
    for (matrix_cell& cell : record.cells) {
        if (!link_ceilings || cell.contender == NO_CONTENDER)
            continue;
        p.contenders.push_back(cell_contender(hosts[cell.from], hosts[cell.to], ssh, ports, true));
        cell.link_ceiling = ceiling_of[cell.contender] = p.contenders.size() - 1;
        p.comparisons.push_back({cell.contender, cell.link_ceiling, quantity::drain_time});
    }
    if (p.slots.empty())
        return;
    std::vector<std::vector<std::size_t>> with_ceilings;
    for (const std::vector<std::size_t>& slot : p.slots) {
        with_ceilings.push_back(slot);
        std::vector<std::size_t> ceilings;
        for (const std::size_t c : slot)
            if (c < ceiling_of.size() && ceiling_of[c] != NO_CONTENDER)
                ceilings.push_back(ceiling_of[c]);
        if (!ceilings.empty())
            with_ceilings.push_back(std::move(ceilings));
    }
    p.slots = std::move(with_ceilings);
}

} // namespace

plan matrix_plan(const std::vector<host_info>& hosts, const std::string& ssh, run_record& record, int at_once,
    const std::string& ports, bool link_ceilings)
{
    plan p;
    p.kind = record_kind::matrix;
    p.processors_used = 0;
    p.each_contender_precise = true;
    const cell_index index = add_cells(p, hosts, ssh, ports, record);
    const std::size_t most = add_slots(p, hosts, index, at_once);
    record.cells_at_once = static_cast<int>(std::max<std::size_t>(most, 1));
    p.placement = most > 1 ? "cells that share no host at once, up to " + std::to_string(most) + " a slot"
                           : "each cell alone: no host is in two cells at once";
    add_alone_cells(p, record, most);
    add_link_ceilings(p, hosts, ssh, ports, record, link_ceilings);
    return p;
}

plan matrix_plan(const std::vector<host_info>& hosts, const std::string& ssh, std::vector<matrix_cell>& cells)
{
    run_record record;
    plan p = matrix_plan(hosts, ssh, record, 0);
    cells = std::move(record.cells);
    return p;
}
