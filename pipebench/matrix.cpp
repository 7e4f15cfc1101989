/*
 * Asks a set of hosts over ssh what they are, turns the ordered pairs of usable hosts into
 * contenders of one plan, and later reads the measured record back into cell states and findings.
 * The order is preflight, matrix_plan, the rounds, then summarise_matrix. What ties the steps
 * together is the contender index kept in each cell: the record's checks, failures and figures are
 * looked up by it, and NO_CONTENDER marks a pair that could not be measured. Slowness is claimed
 * only where whole confidence intervals lie apart, never from medians alone.
 */
#include "matrix.h"

#include "hostlink.h"
#include "process.h"
#include "quantities.h"
#include "scratch.h"
#include "units.h"

#include <poll.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>

namespace {

// The wall clock and not a steady one, because read_preflight subtracts it from the seconds since
// the epoch that a host's date prints.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compares without regard to case, as ssh does with its option names, and finds word anywhere in
// text, inside a longer argument too.
bool mentions(const std::string& text, const std::string& word)
{
    const auto lower = [](std::string s) {
        // The cast to unsigned char is needed because std::tolower is undefined for a negative
        // char.
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(text).find(lower(word)) != std::string::npos;
}

// ADDR:PORT, an IPv6 address in brackets.
std::string address_and_port(const std::string& address, unsigned port)
{
    const std::string a = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return a + ":" + std::to_string(port);
}

// What a host prints of itself, a line each, after the programs are found
// (127 where one is missing, as a shell says of a command it cannot find). The
// address is the one its sshd answered on: where the other hosts reach it too.
constexpr const char* kPreflightScript =
    "for p in pipefill pipedrain pipebench; do command -v $p >/dev/null || exit 127; done;"
    " pipebench --version;"
    " set -- $SSH_CONNECTION; echo \"$3\";"
    " getconf _NPROCESSORS_ONLN;"
    " uname -r;"
    " cat /proc/sys/fs/pipe-max-size;"
    " sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | sed -n 1p;"
    " date +%s.%N";

// The pointer leads into a.figures, so the analysis must outlive whatever keeps it. Null means
// that the analysis holds no such figure, which summarise_matrix reports as a cell without a
// counted round.
const figure_summary* summary_of(const analysis& a, std::size_t contender, quantity q)
{
    for (const figure_summary& f : a.figures)
        if (f.fig->contender == contender && f.fig->what == q && f.fig->who == role::whole)
            return &f;
    return nullptr;
}

// True only where low lies wholly below high, so a caller that wants either direction must ask
// twice. Intervals that touch are not apart: 1.0 to 1.2 against 1.2 to 1.5 gives false, and so
// does a missing interval on either side.
bool apart(const cell_estimate& low, const cell_estimate& high)
{
    return low.ci && high.ci && low.ci->high < high.ci->low;
}

// Zero where there is no interval, so that such a cell never widens the spread find_blame
// collects.
double half_width(const cell_estimate& c)
{
    return c.ci ? (c.ci->high - c.ci->low) / 2 : 0;
}

// The test for an empty vector comes first, so median is never asked for the middle of nothing.
double median_of(std::vector<double> values)
{
    return values.empty() ? 0 : median(std::move(values));
}

} // namespace

// Each option is tested by itself: "ssh -o connecttimeout=3" keeps its own limit and gains only
// BatchMode. With BatchMode on, ssh fails where it would otherwise wait for a password.
std::string matrix_ssh(const std::string& asked)
{
    std::string ssh = asked;
    if (!mentions(asked, "BatchMode"))
        ssh += " -o BatchMode=yes";
    if (!mentions(asked, "ConnectTimeout"))
        ssh += " -o ConnectTimeout=10";
    return ssh;
}

// Hosts that are ok add no line, so an empty result means that each host could be used.
std::vector<std::string> matrix_failure_lines(const run_record& record)
{
    std::vector<std::string> lines;
    for (const host_info& h : record.hosts)
        if (h.state != host_state::ok)
            lines.push_back("matrix: " + h.name + ": " + host_state_word(h.state) + ": " + h.why);
    return lines;
}

const char* cell_state_word(cell_state s)
{
    switch (s) {
    case cell_state::ok: return "ok";
    case cell_state::failed: return "failed";
    case cell_state::timeout: return "timeout";
    case cell_state::unreachable: return "unreachable";
    case cell_state::not_installed: return "not installed";
    case cell_state::not_exact: return "not exact";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns of unhandled enumerators can point at a new state without a word.
    return "failed";
}

// Any state but ok and unreachable reads as not installed, so a new host_state needs its own
// branch here.
const char* host_state_word(host_state s)
{
    return s == host_state::ok ? "ok" : s == host_state::unreachable ? "unreachable" : "not installed";
}

std::string cell_label(const std::string& from, const std::string& to)
{
    return from + " -> " + to;
}

// Judges the exit status before it looks at the output, since a failed run may have printed only
// part of its lines. On a failure only state and why are set; the name is left to the caller.
void read_preflight(host_info& host, int exit_status, const std::string& out, const std::string& err,
    double answered_at_s)
{
    const std::string told = err.empty() ? "" : ": " + excerpt(err);
    // Tested before the general failure below, because 127 is the script's own word for a missing
    // program and means that ssh did connect.
    if (exit_status == 127) {
        host.state = host_state::not_installed;
        host.why = "pipefill, pipedrain and pipebench must be on its PATH";
        return;
    }
    if (exit_status != 0) {
        host.state = host_state::unreachable;
        // Ssh keeps 255 for its own errors. Other numbers come from the far side, or from
        // preflight, which passes 128 plus the signal for an ssh that a signal ended.
        host.why = (exit_status == 255 ? "no connection" : "ssh exited " + std::to_string(exit_status)) + told;
        return;
    }
    std::istringstream lines(out);
    std::string version, address, processors, kernel, pipe_max, processor, clock;
    // The lines are told apart by position alone, so these reads must keep the order in which
    // kPreflightScript prints. A line that never came leaves its string empty.
    std::getline(lines, version);
    std::getline(lines, address);
    std::getline(lines, processors);
    std::getline(lines, kernel);
    std::getline(lines, pipe_max);
    std::getline(lines, processor);
    std::getline(lines, clock);
    // An unset SSH_CONNECTION still prints an empty line, so the later lines do not shift and the
    // gap shows up here. matrix_plan puts this address into the commands for both ends, so a host
    // without a readable one cannot be used.
    if (!parse_address(address)) {
        host.state = host_state::unreachable;
        host.why = "cannot tell the address it is reached at (no SSH_CONNECTION there): " + excerpt(address);
        return;
    }
    host.state = host_state::ok;
    host.version = excerpt(version);
    host.address = address;
    // atol gives 0 for text that is no number, so an unreadable count does not fail the host.
    host.machine.processors = std::atol(processors.c_str());
    host.machine.kernel = excerpt(kernel);
    host.machine.pipe_max_size = std::atol(pipe_max.c_str());
    host.machine.processor = processor.empty() ? "unknown processor" : excerpt(processor);
    // Its clock as its answer ended, against ours as the answer came: off by
    // the answer's trip, not by ssh's set-up.
    if (const double theirs = std::atof(clock.c_str()); theirs > 0)
        host.clock_offset_s = theirs - answered_at_s;
}

// Starts one ssh per host, collects all their outputs in a single poll loop, then takes the error
// texts and exit statuses and judges each host. The vectors here share the index of hosts, so the
// result keeps the order asked for, whichever host answers first.
std::vector<host_info> preflight(const std::vector<std::string>& hosts, const std::string& ssh)
{
    // The pipe ends are held by pointer, so that an asking can move into the vector while they
    // stay where they are.
    struct asking {
        pid_t pid;
        std::unique_ptr<pipe_ends> out;
        std::unique_ptr<pipe_ends> err;
    };
    std::vector<host_info> found(hosts.size());
    std::vector<asking> asked;
    // All at once, each in a session of its own so that ssh cannot prompt.
    for (const std::string& host : hosts) {
        asking a{-1, std::make_unique<pipe_ends>(), std::make_unique<pipe_ends>()};
        a.pid = scratch::spawn(over_ssh(ssh, host, kPreflightScript), {CLOSED, a.out->write, a.err->write}, true);
        // Our copies of the write ends must go, or the reads below would never see the end of the
        // output, even after ssh has exited.
        a.out->close_write();
        a.err->close_write();
        asked.push_back(std::move(a));
    }
    // One deadline for all the hosts together, armed once the last ssh is started. The poll below
    // has no timeout of its own and relies on it.
    scratch::arm_deadline(PREFLIGHT_TIMEOUT_S);
    // Every answer as it comes, so that each host's clock is set against the
    // moment its own answer ended, not the one before it.
    std::vector<std::string> outs(hosts.size());
    std::vector<double> answered(hosts.size(), 0);
    std::vector<pollfd> waiting;
    for (const asking& a : asked)
        waiting.push_back({a.out->read, POLLIN, 0});
    // open counts the outputs that have not ended yet, and the loop runs until the last one has.
    for (std::size_t open = hosts.size(); open > 0;) {
        if (poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            // Any event leads to a read, not only POLLIN: a hang-up or an error is reported
            // unasked, and the read then tells whether data is left or the output is over.
            if (waiting[i].fd < 0 || !waiting[i].revents)
                continue;
            char chunk[4096];
            const ssize_t n = read(waiting[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0) {
                outs[i].append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            // The output ended, or the read failed for good. The time is taken at once, as it
            // becomes the reference for this host's clock, and the negative descriptor makes poll
            // pass over the entry from now on.
            answered[i] = now_s();
            waiting[i].fd = -1;
            --open;
        }
    }
    std::vector<int> statuses;
    std::vector<std::string> errs;
    for (asking& a : asked) {
        // The error text is read to its end before the reaping, since a child blocked on a full
        // pipe could not exit.
        errs.push_back(read_all(a.err->read));
        statuses.push_back(scratch::reap(a.pid));
    }
    // Disarmed only after the last reap, because reading the errors and reaping can block as well.
    const bool late = scratch::disarm_deadline();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        found[i].name = hosts[i];
        const int status = statuses[i];
        // Both conditions count. A host that answered in time exited normally and keeps its
        // answer, even if the deadline then passed for another host.
        if (late && WIFSIGNALED(status)) {
            found[i].state = host_state::unreachable;
            found[i].why = "no answer within " + fixed(PREFLIGHT_TIMEOUT_S, 0) + " s";
            continue;
        }
        // A death by signal is turned into a number as a shell does it: SIGTERM, 15, becomes 143.
        read_preflight(found[i], WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), outs[i], errs[i],
            answered[i]);
    }
    return found;
}

// Walks the ordered pairs and appends a cell for each, but a contender only where both hosts are
// ok. With a and b ok and c down there are six cells, two contenders (a -> b, b -> a) and one
// comparison.
plan matrix_plan(const std::vector<host_info>& hosts, const std::string& ssh, std::vector<matrix_cell>& cells)
{
    plan p;
    p.placement = "each cell alone: no host is in two cells at once";
    p.processors_used = 0;
    p.each_contender_precise = true;
    // The contender of each pair by its two hosts, so that the second pass can find the way back
    // of each link.
    std::vector<std::vector<std::size_t>> index(hosts.size(), std::vector<std::size_t>(hosts.size(), NO_CONTENDER));
    for (std::size_t from = 0; from < hosts.size(); ++from) {
        for (std::size_t to = 0; to < hosts.size(); ++to) {
            if (from == to)
                continue;
            // Starts without a contender and keeps it so if either host is down; summarise_matrix
            // then takes the reason from the host.
            matrix_cell cell{from, to, NO_CONTENDER};
            const host_info& a = hosts[from];
            const host_info& b = hosts[to];
            if (a.state == host_state::ok && b.state == host_state::ok) {
                const std::string label = cell_label(a.name, b.name);
                const std::string receive = "pipebench receive --on " + b.address + " --from " + a.address;
                host_link link;
                link.receiver = over_ssh(ssh, b.name, receive);
                link.checker = over_ssh(ssh, b.name, receive + " --check");
                // A function, because the port is not known when the plan is made. It holds copies
                // of its strings, so it does not depend on hosts or ssh living on.
                link.sender = [ssh, host = a.name, address = b.address](unsigned port) {
                    return over_ssh(ssh, host, "pipebench send " + address_and_port(address, port));
                };
                carrier between;
                between.label = "TCP from " + a.name + " to " + b.name;
                // The sides are made before link is moved into the carrier below. Port 0 only
                // fills the place in the planned command; the command for a real port comes from
                // calling link.sender with it.
                const side sender{link.sender(0)};
                const side receiver{link.receiver};
                const side checker{link.checker};
                between.link = std::move(link);
                // receive counts the bytes itself and fails a short stream.
                contender c{{label, label, "", "", false}, std::move(between), {sender}, {receiver}, {checker}, true,
                    false, "the sender on " + a.name, {{quantity::drain_time}, {quantity::throughput}}};
                p.contenders.push_back(std::move(c));
                // The cell refers to its contender by position, so contenders must not be
                // reordered or removed after this.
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

// Tries each host in both roles and gives up on a role at the first pair that is not apart. With
// hosts a, b and c, c as receiver is held to two pairs: a -> c against a -> b, and b -> c against
// b -> a. With three hosts both pairs are therefore needed, and one unmeasured cell among them
// clears c of the charge.
std::vector<blame_finding> find_blame(const std::vector<std::vector<std::optional<cell_estimate>>>& estimates)
{
    std::vector<blame_finding> found;
    const std::size_t n = estimates.size();
    // With two hosts no third one shares a peer, so there is nothing to compare.
    if (n < 3)
        return found;
    const auto cell = [&](std::size_t from, std::size_t to) -> const std::optional<cell_estimate>& {
        return estimates[from][to];
    };
    for (std::size_t h = 0; h < n; ++h) {
        for (const bool as_sender : {true, false}) {
            // h's cell against another host's cell to (or from) the same third
            // host: every such pair measured must be apart, and two at least.
            bool slow = true;
            int held = 0;
            std::vector<double> ours, theirs;
            double ours_spread = 0;
            double theirs_spread = 0;
            for (std::size_t peer = 0; peer < n && slow; ++peer) {
                // The diagonal is never measured: h against itself is skipped too.
                const auto& mine = as_sender ? cell(h, peer) : cell(peer, h);
                if (!mine)
                    continue;
                for (std::size_t other = 0; other < n && slow; ++other) {
                    if (other == h || other == peer)
                        continue;
                    const auto& against = as_sender ? cell(other, peer) : cell(peer, other);
                    if (!against)
                        continue;
                    // Plain assignment is enough, since both loops stop as soon as slow is false.
                    // The figures are throughputs, so the slow cell is the low one.
                    slow = apart(*mine, *against);
                    ++held;
                    theirs.push_back(against->median);
                    theirs_spread = std::max(theirs_spread, half_width(*against));
                }
                ours.push_back(mine->median);
                ours_spread = std::max(ours_spread, half_width(*mine));
            }
            // The count also rejects a host with no measured pair, for which slow is still true
            // from the start.
            if (slow && held >= 2)
                found.push_back({h, as_sender, median_of(ours), median_of(theirs), ours_spread, theirs_spread});
        }
    }
    // Sorted by the share of the others' speed that is left: 0.25 against 2.0 (0.125) comes before
    // 1.0 against 2.0 (0.5).
    std::sort(found.begin(), found.end(),
        [](const blame_finding& x, const blame_finding& y) { return x.median / x.against < y.median / y.against; });
    return found;
}

// Gives each cell the first state that fits: a host down, a carrier check that was not exact, a
// failure, no counted round, and only then ok. The cells keep the record's order, and their
// throughput pointers lead into a, which must outlive the summary.
matrix_summary summarise_matrix(const run_record& record, const analysis& a)
{
    matrix_summary m;
    const std::size_t n = record.hosts.size();
    std::vector<std::vector<std::optional<cell_estimate>>> estimates(
        n, std::vector<std::optional<cell_estimate>>(n));
    for (const matrix_cell& c : record.cells) {
        cell_summary s{c.from, c.to, cell_state::ok, "", nullptr};
        if (c.contender == NO_CONTENDER) {
            // Where both hosts are down, the sending one is named.
            const host_info& down = record.hosts.at(c.from).state != host_state::ok ? record.hosts.at(c.from)
                                                                                     : record.hosts.at(c.to);
            s.state = down.state == host_state::unreachable ? cell_state::unreachable : cell_state::not_installed;
            s.why = down.name + ": " + down.why;
        } else if (const auto check = std::find_if(record.checks.begin(), record.checks.end(),
                       [&](const carrier_check& k) { return k.contender == c.contender && !k.exact; });
            check != record.checks.end()) {
            s.state = cell_state::not_exact;
            s.why = check->verdict;
        } else if (const auto failure = std::find_if(record.failures.begin(), record.failures.end(),
                       [&](const contender_failure& f) { return f.contender == c.contender; });
            failure != record.failures.end()) {
            s.state = failure->timed_out ? cell_state::timeout : cell_state::failed;
            s.why = failure->message; // names the cell already
        } else {
            s.throughput = summary_of(a, c.contender, quantity::throughput);
            if (!s.throughput) {
                s.state = cell_state::failed;
                s.why = "no round counted";
            } else if (c.from < n && c.to < n) {
                // Only cells that count as measured get an estimate. The others, like the
                // diagonal, stay empty, and find_blame leaves them out.
                estimates[c.from][c.to] = cell_estimate{s.throughput->s.median, s.throughput->s.ci};
            }
        }
        m.cells.push_back(s);
    }
    // A link each way, told apart only where the two cells' intervals are.
    for (const comparison_summary& c : a.comparisons) {
        // Finds only cells with a throughput, so a comparison with an unmeasured side yields null
        // and is skipped. The pointers stay good because m.cells no longer grows.
        const auto at = [&](std::size_t contender) -> const cell_summary* {
            for (const cell_summary& s : m.cells)
                if (s.throughput && s.throughput->fig->contender == contender)
                    return &s;
            return nullptr;
        };
        const cell_summary* one = at(c.series->subject);
        const cell_summary* other = at(c.series->baseline);
        if (!one || !other)
            continue;
        const cell_estimate x{one->throughput->s.median, one->throughput->s.ci};
        const cell_estimate y{other->throughput->s.median, other->throughput->s.ci};
        // Asked both ways, as apart only sees its first argument as the lower. The throughput
        // intervals decide whether the line appears; the line itself comes from the drain time
        // comparison.
        if (apart(x, y) || apart(y, x))
            m.asymmetry.push_back(comparison_line(c));
    }
    const std::string unit = info(quantity::throughput).unit;
    for (const blame_finding& b : find_blame(estimates)) {
        // The decimals follow the uncertainty of the number shown, so the two figures of one line
        // may carry different digits.
        const auto shown = [&](double value, double uncertainty) {
            return fixed(value, decimals(unit, uncertainty)) + " " + unit;
        };
        m.blame.push_back(record.hosts[b.host].name + ": slow as " + (b.as_sender ? "sender" : "receiver") + ": "
            + shown(b.median, b.uncertainty) + " against " + shown(b.against, b.against_uncertainty));
    }
    return m;
}
