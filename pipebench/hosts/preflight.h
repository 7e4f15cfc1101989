#pragma once

#include "measure/ssh.h"
#include "model/record.h"

#include <optional>
#include <string>
#include <vector>

// Before a matrix measures anything, its hosts are asked, all at once over
// ssh: each one's machine (its name too), version, the address its sshd
// answered on (where the others reach it) and its clock.

// ssh as asked, never prompting and giving up on a host that does not answer,
// unless the command sets those itself. Host keys are checked as ssh checks them.
std::string matrix_ssh(const std::string& asked);

// Whether an ssh command sets an option itself ("BatchMode"), in any case.
bool ssh_sets(const std::string& ssh, const std::string& option);

// How long a host may take to answer the preflight.
inline constexpr double PREFLIGHT_TIMEOUT_S = 30;

// The most of a host's name a record keeps (a host name is at most 64 bytes).
inline constexpr std::size_t HOST_NAME_MOST = 64;

// How far a host's clock may be from ours for its answer to be a clock: years.
inline constexpr double MOST_CLOCK_OFFSET_S = 10 * 365 * 86400.0;

// Each host's machine, version, address and clock, asked over ssh at once.
std::vector<host_info> preflight(const std::vector<std::string>& hosts, const std::string& ssh);

// What the preflight's script printed, a KEY=VALUE line each, read into host
// (tested without ssh); an answer that does not read marks the host a bad answer
// and says what was wrong.
// exit_status is ssh's: 127 a program is missing there, 255 no connection.
// answered_at_s: when the answer ended, by this machine's clock; known_hosts:
// the file ssh reads host keys from for this host, named in the hint when ssh
// does not know the host's key.
void read_preflight(host_info& host, int exit_status, const std::string& out, const std::string& err,
    double answered_at_s, const std::string& known_hosts = DEFAULT_KNOWN_HOSTS);

// Two hosts that are one (the same address, or one network stack): the
// message that names both, for a usage error before any cell runs.
std::optional<std::string> one_host_twice(const std::vector<host_info>& hosts);
