#pragma once

#include "measure/ssh.h"
#include "measure/programs.h"

#include <string>
#include <vector>

// pipebench install: this machine's installed pipebench copied to hosts over
// ssh, under a prefix there, and then asked there for its version and looked
// for on the PATH that ssh gives, which is where a matrix finds it.

struct install_outcome {
    std::string host;
    bool ok = false;
    std::string said; // what it did, or what failed and what to do
};

// The remote command for one host: the files unpacked from standard input
// under prefix, then "VERSION" and the pipebench that ssh's PATH finds ("" for
// none), a line each.
std::string install_script(const std::string& prefix);

// What a host answered, read into an outcome (tested without ssh).
// known_hosts: the file ssh reads host keys from for this host, named in the
// hint when ssh does not know the host's key.
install_outcome read_install(const std::string& host, const std::string& prefix, const installed_files& files,
    int exit_status, const std::string& out, const std::string& err,
    const std::string& known_hosts = DEFAULT_KNOWN_HOSTS);

// Each host in turn; temp: where what ssh says is kept, in files of no name.
std::vector<install_outcome> install_on(const std::vector<std::string>& hosts, const std::string& ssh,
    const installed_files& files, const std::string& prefix, const std::string& temp);

// A word quoted for a POSIX shell.
std::string shell_word(const std::string& word);
