/*
 * Installs this machine's own files on the named hosts over ssh and gathers one outcome a host.
 * install_hosts does not check the names itself, so install_hosts_error has to come first.
 * Successes are written together at the end, failures reported as the outcomes are walked.
 */
#include "cli/install_command.h"

#include "cli/outputs.h"
#include "cli/measured_run.h"
#include "cli/status.h"
#include "hosts/install.h"
#include "hosts/inventory.h"
#include "hosts/preflight.h"
#include "measure/clean_up.h"
#include "measure/interruption.h"
#include "measure/scratch.h"

#include <algorithm>

std::string install_hosts_error(const hosts_options& hosts)
{
    if (hosts.names.empty())
        return "install: needs a host";
    for (const std::string& h : hosts.names)
        if (const std::string why = not_a_destination(h); !why.empty())
            return "install: " + why + ": " + h;
    return "";
}

int install_hosts(const hosts_options& hosts, const install_options& opt)
{
    std::string why;
    const installed_files files = this_install(why);
    if (!why.empty())
        return error("install: " + why);
    scratch::catch_signals();
    const scratch::guard clean_up;
    scratch::remove_leftovers(temp_base());
    const std::string dir = scratch::make_dir(temp_base());
    const std::vector<install_outcome> outcomes = install_on(hosts.names, matrix_ssh(hosts.ssh), files, opt.prefix, dir);
    // A signal returns before any outcome is told, even of hosts already done: SIGINT (2) gives
    // 130.
    if (const int sig = scratch::caught_signal())
        return 128 + sig;
    std::string told;
    int failed = 0;
    for (const install_outcome& o : outcomes) {
        if (o.ok) {
            told += o.host + ": " + o.said + "\n";
        } else {
            // The status error() returns is dropped here, so one failed host does not hide the
            // outcomes after it.
            error("install: " + o.host + ": " + o.said);
            ++failed;
        }
    }
    if (const std::string w = write_out(told); !w.empty())
        return error(w);
    // One failed host of many gives 1, just as all failing does.
    return failed ? 1 : 0;
}
