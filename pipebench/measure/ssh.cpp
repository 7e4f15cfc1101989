/*
 * Builds the shell words that run a command on another host, asks a host whether the package runs
 * there, and puts a failed log-in into words the user can act on. The probe turns its child's
 * output, exit status and deadline into a version or a reason. Only a failure on an unknown host
 * key leads further, to a second ssh that connects nowhere and tells which file the hint names.
 * Both children are run in the same order: spawn, close the write ends, arm the deadline, read,
 * reap, disarm.
 */
#include "measure/ssh.h"

#include "measure/process.h"
#include "measure/children.h"
#include "measure/deadline.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

std::vector<std::string> over_ssh(const std::string& ssh, const std::string& host, const std::string& command)
{
    // exec: ssh itself is the child, so that ending the child ends ssh.
    return {"/bin/sh", "-c", "exec " + ssh + " \"$@\"", "sh", host, command};
}

bool host_key_unknown(const std::string& said)
{
    return said.find("Host key verification failed") != std::string::npos;
}

std::string ssh_hint(const std::string& said, const std::string& host, const std::string& known_hosts)
{
    if (!host_key_unknown(said))
        return "";
    // ssh-keyscan takes the host's name or address, without the user.
    const std::string name = host.substr(host.find('@') == std::string::npos ? 0 : host.find('@') + 1);
    return "this machine does not know " + name + "'s host key: check its fingerprint and add it to " + known_hosts
        + " (ssh-keyscan " + name + " >> " + known_hosts + ", or ssh " + host + " once and answer yes), or let"
        " ssh take a new host's key itself: --ssh 'ssh -o StrictHostKeyChecking=accept-new'";
}

std::string known_hosts_in(const std::string& ssh_config)
{
    // Matched only at the start of a line, in the lower case that ssh -G prints; the trailing
    // space keeps a longer option name from matching.
    const std::string key = "userknownhostsfile ";
    for (std::size_t at = 0; at < ssh_config.size();) {
        std::size_t end = ssh_config.find('\n', at);
        if (end == std::string::npos)
            end = ssh_config.size();
        if (ssh_config.compare(at, key.size(), key) == 0) {
            const std::string files = ssh_config.substr(at + key.size(), end - at - key.size());
            // Of "/a /b" this takes "/a"; with a single file find gives npos and substr takes it
            // whole.
            const std::string first = files.substr(0, files.find(' '));
            // "none" turns the file off: no file to add the key to.
            return first == "none" ? "" : first;
        }
        at = end + 1;
    }
    return "";
}

std::string known_hosts_for(const std::string& ssh, const std::string& host)
{
    // -G prints the configuration ssh would use for host, and connects nowhere.
    pipe_ends out;
    const pid_t pid = scratch::spawn({"/bin/sh", "-c", "exec " + ssh + " -G \"$@\"", "sh", host}, {CLOSED, out.write, CLOSED}, true);
    // A pipe reports its end only once every write end is closed, so with this one open the read
    // below would wait on its own process.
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
    // The slash keeps a home of /home/a from matching /home/ab/keys, while
    // /home/a/.ssh/known_hosts becomes ~/.ssh/known_hosts. With HOME unset or empty the path stays
    // as ssh gave it.
    const std::string under = home && *home ? std::string(home) + "/" : "";
    return !under.empty() && file.rfind(under, 0) == 0 ? "~/" + file.substr(under.size()) : file;
}

package_probe probe_package(const std::string& ssh, const std::string& host, const std::string& what)
{
    // 127: a program is missing there, as a shell says of a command it cannot find.
    const std::string probe = "for p in pipefill pipedrain pipebench; do command -v $p >/dev/null || exit 127; done;"
                              " pipebench --version";
    pipe_ends out;
    pipe_ends err;
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = scratch::spawn(over_ssh(ssh, host, probe), {CLOSED, out.write, err.write}, true);
    out.close_write();
    err.close_write();
    scratch::arm_deadline(PROBE_TIMEOUT_S);
    package_probe p;
    p.version = read_all(out.read);
    const std::string said = read_all(err.read);
    const int status = scratch::reap(pid);
    const bool late = scratch::disarm_deadline();
    // Taken once the child is reaped and before a hint may start a second ssh, so that it covers
    // the probe alone.
    p.took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    while (!p.version.empty() && p.version.back() == '\n')
        p.version.pop_back();
    p.version = excerpt(p.version);
    const std::string told = said.empty() ? "" : ": " + excerpt(said);
    // Lateness comes first, so that a probe out of time is told as such whatever status its child
    // ended with. Then 255, which ssh keeps for its own failures; other exit statuses are passed
    // on from the remote command.
    if (late) {
        p.why_not = what + "no answer within " + fixed(PROBE_TIMEOUT_S, 0) + " s with '" + ssh + "'";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 255) {
        const std::string hint = host_key_unknown(said) ? ssh_hint(said, host, known_hosts_for(ssh, host)) : "";
        p.why_not = what + "cannot reach it with '" + ssh + "'" + told + (hint.empty() ? "" : ": " + hint);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        p.why_not = what + "the package is not installed there (pipefill, pipedrain and pipebench must be on its PATH)";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        p.why_not = what + "'" + ssh + "' "
            + (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                 : "was killed by " + signal_name(WTERMSIG(status)))
            + told;
    }
    return p;
}
