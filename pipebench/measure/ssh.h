#pragma once

#include <string>
#include <vector>

// ssh as the harness uses it: the user's ssh command around a remote command,
// what to tell the user when it cannot log in, and the probe of a host for the
// package. A host's programs are started through these, never by hand.

// sh -c 'SSH "$@"' sh HOST COMMAND: the user's ssh command as the shell splits
// it, the host and the remote command as single words.
std::vector<std::string> over_ssh(const std::string& ssh, const std::string& host, const std::string& command);

// The known-hosts file ssh reads for a host by default.
inline constexpr const char* DEFAULT_KNOWN_HOSTS = "~/.ssh/known_hosts";

// Whether ssh said it failed on a host key it does not know.
bool host_key_unknown(const std::string& said);

// What to do about what ssh said on failing to reach host: for a host key it
// does not know, how to make it known in known_hosts, the file that ssh reads
// for it; "" where there is nothing to add.
std::string ssh_hint(const std::string& said, const std::string& host,
    const std::string& known_hosts = DEFAULT_KNOWN_HOSTS);

// The first UserKnownHostsFile of what `ssh -G` printed; "" where it names none.
std::string known_hosts_in(const std::string& ssh_config);

// The known-hosts file that ssh (the user's command) reads for host, as
// `ssh -G` says without connecting; DEFAULT_KNOWN_HOSTS where it cannot tell.
std::string known_hosts_for(const std::string& ssh, const std::string& host);

// How long the far host may take to say whether it has the package.
inline constexpr double PROBE_TIMEOUT_S = 30;

// What a host said when asked, over ssh, whether it has the package.
struct package_probe {
    std::string version; // pipebench --version there
    double took_s = 0;   // a log-in and the probe's commands
    std::string why_not; // "" when the package is there and runs
};

// Ask host with ssh, within PROBE_TIMEOUT_S; why_not begins with what: "--remote HOST: ".
package_probe probe_package(const std::string& ssh, const std::string& host, const std::string& what);
