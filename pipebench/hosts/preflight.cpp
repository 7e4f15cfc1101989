#include "hosts/preflight.h"

#include "hosts/hostlink.h"
#include "measure/plan.h"
#include "measure/machine.h"
#include "measure/ssh.h"
#include "measure/process.h"
#include "measure/children.h"
#include "measure/interruption.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}


// What a host prints of itself, a KEY=VALUE line each, after the programs are
// found (127 where one is missing, as a shell says of a command it cannot find).
// The address is the one its sshd answered on: where the other hosts reach it
// too. Whatever it starts ends when its standard input, the ssh channel, does:
// when the matrix has its answer or gives up on it.
// The machine is described as this one is (measure/machine.h).
std::string preflight_script()
{
    return "exec 3<&0; (read -r _ <&3; kill -KILL 0) >/dev/null 2>&1 & guard=$!;"
           " for p in pipefill pipedrain pipebench; do command -v $p >/dev/null || { kill $guard; exit 127; }; done;"
           " echo \"version=$(pipebench --version)\";"
           " set -- $SSH_CONNECTION; echo \"address=$3\";"
           " echo \"name=$(uname -n)\";"
        + machine_script()
        + " echo \"network_stack=$(cat /proc/sys/kernel/random/boot_id) $(readlink /proc/self/ns/net)\";"
          " echo \"clock=$(date +%s.%N)\";"
          " kill $guard";
}

// The keys of an answer, each once.
std::vector<std::string> answer_keys()
{
    std::vector<std::string> keys{"version", "address", "name", "network_stack", "clock"};
    for (const machine_fact& f : machine_facts())
        keys.push_back(f.key);
    return keys;
}

// The answer's lines by key, or what is wrong with them.
std::optional<std::map<std::string, std::string>> answers_of(const std::string& out, std::string& wrong)
{
    const std::vector<std::string> keys = answer_keys();
    std::map<std::string, std::string> said;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        if (eq == std::string::npos) {
            wrong = "a line that is not KEY=VALUE: " + excerpt(line);
            return std::nullopt;
        }
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            wrong = "an answer not asked for: " + excerpt(key);
            return std::nullopt;
        }
        if (!said.emplace(key, line.substr(eq + 1)).second) {
            wrong = key + " said twice";
            return std::nullopt;
        }
    }
    for (const std::string& key : keys)
        if (!said.count(key)) {
            wrong = "no " + key;
            return std::nullopt;
        }
    return said;
}

// "BOOT-ID net:[INODE]": the kernel's boot id, a UUID, and the network
// namespace, as /proc names them.
bool is_network_stack(const std::string& text)
{
    const std::size_t space = text.find(' ');
    if (space != 36 || text.find_first_not_of("0123456789abcdef-") < space)
        return false;
    const std::string ns = text.substr(space + 1);
    return ns.size() > 6 && ns.rfind("net:[", 0) == 0 && ns.back() == ']'
        && ns.find_first_not_of("0123456789", 5) == ns.size() - 1;
}

} // namespace

bool ssh_sets(const std::string& ssh, const std::string& option)
{
    const auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(ssh).find(lower(option)) != std::string::npos;
}

std::string matrix_ssh(const std::string& asked)
{
    std::string ssh = asked;
    if (!ssh_sets(asked, "BatchMode"))
        ssh += " -o BatchMode=yes";
    if (!ssh_sets(asked, "ConnectTimeout"))
        ssh += " -o ConnectTimeout=10";
    return ssh;
}

void read_preflight(host_info& host, int exit_status, const std::string& out, const std::string& err,
    double answered_at_s, const std::string& known_hosts)
{
    const std::string told = err.empty() ? "" : ": " + excerpt(err);
    if (exit_status == 127) {
        host.state = host_state::not_installed;
        host.why = "pipefill, pipedrain and pipebench must be on its PATH";
        return;
    }
    if (exit_status != 0) {
        host.state = host_state::unreachable;
        host.why = (exit_status == 255 ? "no connection" : "ssh exited " + std::to_string(exit_status)) + told;
        if (const std::string hint = ssh_hint(err, host.name, known_hosts); !hint.empty())
            host.why += ": " + hint;
        return;
    }
    const auto bad = [&](const std::string& what) {
        host.state = host_state::bad_answer;
        host.why = "its answer does not read: " + what;
    };
    std::string wrong;
    const auto said = answers_of(out, wrong);
    if (!said)
        return bad(wrong);
    const auto& a = *said;
    if (!parse_address(a.at("address"))) {
        host.state = host_state::unreachable;
        host.why = "cannot tell the address it is reached at (no SSH_CONNECTION there): " + excerpt(a.at("address"));
        return;
    }
    const std::string& version = a.at("version");
    if (version.rfind("pipebench ", 0) != 0 || !printable(version) || version.size() > 100)
        return bad("version: not pipebench's: " + excerpt(version));
    machine_info machine;
    for (const machine_fact& f : machine_facts())
        if (const std::string why = f.take(a.at(f.key), machine); !why.empty())
            return bad(f.key + std::string(": ") + excerpt(why));
    // Its host name names its series in a history, nothing more: shown as
    // outside text is, bounded as a host name is.
    machine.name = excerpt(a.at("name"), HOST_NAME_MOST);
    const std::string& stack = a.at("network_stack");
    if (!is_network_stack(stack))
        return bad("network_stack: not a boot id and a network namespace: " + excerpt(stack));
    // Its clock as its answer ended, against ours as the answer came: off by
    // the answer's trip, not by ssh's set-up. Any real clock is within years.
    char* end = nullptr;
    const std::string& clock = a.at("clock");
    const double theirs = std::strtod(clock.c_str(), &end);
    if (clock.empty() || end != clock.c_str() + clock.size() || !std::isfinite(theirs)
        || std::fabs(theirs - answered_at_s) > MOST_CLOCK_OFFSET_S)
        return bad("clock: not a time within " + fixed(MOST_CLOCK_OFFSET_S / 86400 / 365, 0) + " years of this machine's: "
            + excerpt(clock));
    host.state = host_state::ok;
    host.version = version;
    host.address = a.at("address");
    host.machine = machine;
    host.network_stack = stack;
    host.clock_offset_s = theirs - answered_at_s;
}

std::optional<std::string> one_host_twice(const std::vector<host_info>& hosts)
{
    for (std::size_t i = 0; i < hosts.size(); ++i)
        for (std::size_t j = i + 1; j < hosts.size(); ++j) {
            const host_info& a = hosts[i];
            const host_info& b = hosts[j];
            if (a.state != host_state::ok || b.state != host_state::ok)
                continue;
            if (a.address == b.address)
                return a.name + " and " + b.name + " are one host: both answer at " + a.address;
            if (a.network_stack == b.network_stack)
                return a.name + " and " + b.name + " are one host: both answer from one network stack (" + a.network_stack
                    + ")";
        }
    return std::nullopt;
}

namespace {

// A host being asked: its ssh, the pipes to it, and what it said on each.
struct asking {
    pid_t pid = -1;
    std::unique_ptr<pipe_ends> in = std::make_unique<pipe_ends>();
    std::unique_ptr<pipe_ends> out = std::make_unique<pipe_ends>();
    std::unique_ptr<pipe_ends> err = std::make_unique<pipe_ends>();
    std::string said;
    std::string told;
    double answered_at = 0;
    bool done() const { return out->read < 0 && err->read < 0; }
};

// All at once, each in a session of its own so that ssh cannot prompt. Its
// standard input stays open while the answer is awaited: its end ends what
// the host started.
std::vector<asking> ask_all(const std::vector<std::string>& hosts, const std::string& ssh)
{
    std::vector<asking> asked(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        asking& a = asked[i];
        a.pid = scratch::spawn(over_ssh(ssh, hosts[i], preflight_script()), {a.in->read, a.out->write, a.err->write}, true);
        a.in->close_read();
        a.out->close_write();
        a.err->close_write();
    }
    return asked;
}

// What came on one ready pipe; at its end, or past what an answer holds, the pipe closed.
void take_from(asking& a, bool error_pipe)
{
    pipe_ends& from = error_pipe ? *a.err : *a.out;
    char chunk[4096];
    const ssize_t n = read(from.read, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
        return;
    std::string& into = error_pipe ? a.told : a.said;
    // A host that says far more than an answer is not answering.
    if (n > 0 && into.size() < 65536) {
        into.append(chunk, static_cast<std::size_t>(n));
        return;
    }
    if (!error_pipe)
        a.answered_at = now_s();
    from.close_read();
}

// Every answer as it comes, so that each host's clock is set against the
// moment its own answer ended, not the one before it; none waited for past
// the limit, whoever still holds its pipes.
void await_answers(std::vector<asking>& asked)
{
    const double give_up = now_s() + PREFLIGHT_TIMEOUT_S;
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<std::pair<std::size_t, bool>> whose; // host, and whether it is the error pipe
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (asked[i].out->read >= 0) {
                waiting.push_back({asked[i].out->read, POLLIN, 0});
                whose.emplace_back(i, false);
            }
            if (asked[i].err->read >= 0) {
                waiting.push_back({asked[i].err->read, POLLIN, 0});
                whose.emplace_back(i, true);
            }
        }
        const double left_s = give_up - now_s();
        if (waiting.empty() || left_s <= 0 || scratch::caught_signal())
            break;
        const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(std::ceil(left_s * 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t k = 0; ready > 0 && k < waiting.size(); ++k)
            if (waiting[k].revents)
                take_from(asked[whose[k].first], whose[k].second);
    }
}

// The host as its answer shows it, or as not answering in time.
host_info host_from_answer(asking& a, const std::string& host, const std::string& ssh)
{
    host_info found;
    found.name = host;
    const bool late = !a.done();
    // Its ssh, and whatever it started here, end now; the host's own end
    // with the channel.
    a.in->close_write();
    if (late)
        scratch::stop(a.pid);
    const int status = scratch::reap(a.pid);
    if (late) {
        found.state = host_state::unreachable;
        found.why = "no answer within " + fixed(PREFLIGHT_TIMEOUT_S, 0) + " s";
        return found;
    }
    const std::string known_hosts = host_key_unknown(a.told) ? known_hosts_for(ssh, host) : DEFAULT_KNOWN_HOSTS;
    read_preflight(found, exit_status(status), a.said, a.told, a.answered_at, known_hosts);
    return found;
}

} // namespace

std::vector<host_info> preflight(const std::vector<std::string>& hosts, const std::string& ssh)
{
    std::vector<asking> asked = ask_all(hosts, ssh);
    await_answers(asked);
    std::vector<host_info> found(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        found[i] = host_from_answer(asked[i], hosts[i], ssh);
    return found;
}
