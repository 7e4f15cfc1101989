#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The hosts of a matrix as a person lists them: on the command line, or in a
// file (--hosts FILE) of one ssh destination a line, '#' comments; an
// ssh_config's Host names (patterns left out) and an INI inventory's lines
// (its [groups] left out, ansible_host and ansible_user taken) read too.

using host_labels = std::map<std::string, std::string>;

// The formats a hosts file may be in, in the order they are tried: the first
// whose lines a file's are reads it. Their words are --hosts' help and entry.
struct inventory_format {
    const char* help;   // "an ssh_config's Host names"
    const char* manual; // the same in roff
    bool (*is)(const std::vector<std::string>& lines);
    std::vector<std::string> (*hosts)(const std::vector<std::string>& lines, std::string& error, host_labels* labels);
};
std::span<const inventory_format> inventory_formats();

// The destinations in a hosts file's text, in order, each once; an inventory
// read as Ansible reads it ([group:vars] and [group:children] name no host,
// values may be quoted), and what it says that cannot be taken here (a port, a
// range, words that are not KEY=VALUE) refused: error set, none returned.
// labels, if given, takes an inventory's name for each destination it gives
// otherwise (alpha ansible_host=192.0.2.1: 192.0.2.1 is alpha).
std::vector<std::string> hosts_in(const std::string& text, std::string& error,
    std::map<std::string, std::string>* labels = nullptr);

// The file's hosts; nullopt with error set if it cannot be read or lists none.
std::optional<std::vector<std::string>> read_hosts_file(const std::string& path, std::string& error,
    std::map<std::string, std::string>* labels = nullptr);

// HOST=ADDR: ssh reaches HOST, the stream goes to and from ADDR (numeric).
struct host_word {
    std::string destination;
    std::string stream_address; // "": the address its sshd answered on
};
host_word split_host(const std::string& word);

// Why ssh would not take destination as a host ("" if it would): empty, an
// option, or USER@HOST with either side empty, which ssh answers with its usage.
std::string not_a_destination(const std::string& destination);
