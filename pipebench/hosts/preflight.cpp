#include "hosts/preflight.h"

#include "hosts/hostlink.h"
#include "measure/plan.h"
#include "measure/process.h"
#include "measure/scratch.h"
#include "model/units.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool mentions(const std::string& text, const std::string& word)
{
    const auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(text).find(lower(word)) != std::string::npos;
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

} // namespace

std::string matrix_ssh(const std::string& asked)
{
    std::string ssh = asked;
    if (!mentions(asked, "BatchMode"))
        ssh += " -o BatchMode=yes";
    if (!mentions(asked, "ConnectTimeout"))
        ssh += " -o ConnectTimeout=10";
    return ssh;
}

void read_preflight(host_info& host, int exit_status, const std::string& out, const std::string& err,
    double answered_at_s)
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
        return;
    }
    std::istringstream lines(out);
    std::string version, address, processors, kernel, pipe_max, processor, clock;
    std::getline(lines, version);
    std::getline(lines, address);
    std::getline(lines, processors);
    std::getline(lines, kernel);
    std::getline(lines, pipe_max);
    std::getline(lines, processor);
    std::getline(lines, clock);
    if (!parse_address(address)) {
        host.state = host_state::unreachable;
        host.why = "cannot tell the address it is reached at (no SSH_CONNECTION there): " + excerpt(address);
        return;
    }
    host.state = host_state::ok;
    host.version = excerpt(version);
    host.address = address;
    host.machine.processors = std::atol(processors.c_str());
    host.machine.kernel = excerpt(kernel);
    host.machine.pipe_max_size = std::atol(pipe_max.c_str());
    host.machine.processor = processor.empty() ? "unknown processor" : excerpt(processor);
    // Its clock as its answer ended, against ours as the answer came: off by
    // the answer's trip, not by ssh's set-up.
    if (const double theirs = std::atof(clock.c_str()); theirs > 0)
        host.clock_offset_s = theirs - answered_at_s;
}

std::vector<host_info> preflight(const std::vector<std::string>& hosts, const std::string& ssh)
{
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
        a.out->close_write();
        a.err->close_write();
        asked.push_back(std::move(a));
    }
    scratch::arm_deadline(PREFLIGHT_TIMEOUT_S);
    // Every answer as it comes, so that each host's clock is set against the
    // moment its own answer ended, not the one before it.
    std::vector<std::string> outs(hosts.size());
    std::vector<double> answered(hosts.size(), 0);
    std::vector<pollfd> waiting;
    for (const asking& a : asked)
        waiting.push_back({a.out->read, POLLIN, 0});
    for (std::size_t open = hosts.size(); open > 0;) {
        if (poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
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
            answered[i] = now_s();
            waiting[i].fd = -1;
            --open;
        }
    }
    std::vector<int> statuses;
    std::vector<std::string> errs;
    for (asking& a : asked) {
        errs.push_back(read_all(a.err->read));
        statuses.push_back(scratch::reap(a.pid));
    }
    const bool late = scratch::disarm_deadline();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        found[i].name = hosts[i];
        const int status = statuses[i];
        if (late && WIFSIGNALED(status)) {
            found[i].state = host_state::unreachable;
            found[i].why = "no answer within " + fixed(PREFLIGHT_TIMEOUT_S, 0) + " s";
            continue;
        }
        read_preflight(found[i], WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), outs[i], errs[i],
            answered[i]);
    }
    return found;
}

