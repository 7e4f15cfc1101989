#pragma once

// What the matrix tests on real hosts share: running pipebench with its
// output in files, a matrix over test hosts, what is left running on the
// hosts and here, an ssh that changes what a host runs, a cell of the JSON.

#include "support.h"
#include "test_hosts.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace matrix_hosts {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test process its own machine lock, so that matrices run side by side
// and never wait for a run by hand; removed when the process ends.
struct own_lock {
    std::string path = (fs::temp_directory_path() / ("lock-of-test-" + std::to_string(getpid()))).string();
    own_lock() { setenv("PIPEBENCH_LOCK", path.c_str(), 1); }
    ~own_lock() { unlink(path.c_str()); }
};
inline const own_lock test_lock;

struct outcome {
    int status; // exit code, or -1 if it did not end by the timeout
    std::string out;
    std::string err;
};

// argv with its output in files, stopped after timeout.
inline outcome run(const std::vector<std::string>& argv, std::chrono::seconds timeout)
{
    const std::string dir = make_temp_dir();
    const std::string out = dir + "/out";
    const std::string err = dir + "/err";
    std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$@\" >'" + out + "' 2>'" + err + "'", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    const int status = wait_exit(spawn(shell, {CLOSED, 1, 2}), timeout);
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    fs::remove_all(dir);
    return o;
}

// The numbers of all the hosts.
inline std::vector<int> every_host(const test_hosts& hosts)
{
    std::vector<int> all;
    for (int i = 0; i < hosts.count(); ++i)
        all.push_back(i);
    return all;
}

// pipebench matrix over some of the hosts, by their numbers: its words.
inline std::vector<std::string> matrix_argv(
    const test_hosts& hosts, const std::vector<int>& which, const std::string& ssh, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{PIPEBENCH, "matrix", "--ssh", ssh, "--quiet"};
    for (const int i : which)
        argv.push_back(hosts.address(i));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A matrix over some of the hosts, by their numbers.
inline outcome matrix_over(const test_hosts& hosts, const std::vector<int>& which, const std::string& ssh,
    std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(500))
{
    return run(matrix_argv(hosts, which, ssh, args), timeout);
}

inline outcome matrix(const test_hosts& hosts, const std::string& ssh, std::vector<std::string> args,
    std::chrono::seconds timeout = std::chrono::seconds(500))
{
    return matrix_over(hosts, every_host(hosts), ssh, std::move(args), timeout);
}

// What runs in host i's namespace other than its sshd: nothing of a cell may.
// A host not reached (skip) is left out.
inline std::string leftovers(const test_hosts& hosts, int skip = -1)
{
    std::string found;
    for (int i = 0; i < hosts.count(); ++i) {
        if (i == skip)
            continue;
        const outcome pids = run({"ip", "netns", "pids", hosts.namespace_name(i)}, std::chrono::seconds(20));
        std::istringstream lines(pids.out);
        for (std::string pid; std::getline(lines, pid);) {
            // A zombie has ended; this machine's init may be slow to reap it.
            const std::string stat = slurp("/proc/" + pid + "/stat");
            const std::size_t paren = stat.rfind(')');
            if (paren == std::string::npos || stat.substr(paren + 2, 1) == "Z")
                continue;
            std::string comm = slurp("/proc/" + pid + "/comm");
            while (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            if (comm != "sshd" && !comm.empty())
                found += "host " + std::to_string(i) + ": " + pid + " " + comm + "; ";
        }
    }
    return found;
}

// What is still left once the hosts have had tries tenths of a second to end
// their side of a run whose ssh has gone.
inline std::string settled_leftovers(const test_hosts& hosts, int tries, int skip = -1)
{
    std::string left = leftovers(hosts, skip);
    for (int k = 0; k < tries && !left.empty(); ++k) {
        usleep(100 * 1000);
        left = leftovers(hosts, skip);
    }
    return left;
}

// Whether at least n sides of cells (drains or checkers) came to run on the
// hosts within 30 s.
inline bool cell_sides_ran(const test_hosts& hosts, int n)
{
    for (int tries = 0; tries < 300; ++tries) {
        usleep(100 * 1000);
        const std::string left = leftovers(hosts);
        int sides = 0;
        for (const char* what : {"pipedrain", "blockcheck"})
            for (std::size_t at = left.find(what); at != std::string::npos; at = left.find(what, at + 1))
                ++sides;
        if (sides >= n)
            return true;
    }
    return false;
}

// The processes of this machine that run ssh to address.
inline std::string local_ssh_to(const std::string& address)
{
    std::string found;
    for (const fs::path& proc : process_dirs()) {
        const std::string pid = proc.filename().string();
        std::string words = slurp(proc.string() + "/cmdline");
        for (char& c : words)
            c = c == '\0' ? ' ' : c;
        if (words.rfind("ssh ", 0) == 0 && words.find(" " + address + " ") != std::string::npos)
            found += pid + ": " + words + "; ";
    }
    return found;
}

// The processes of this machine that run ssh to any of the hosts.
inline std::string local_ssh_to_any(const test_hosts& hosts)
{
    std::string found;
    for (int i = 0; i < hosts.count(); ++i)
        found += local_ssh_to(hosts.address(i));
    return found;
}

// An ssh for the run that changes what it runs on one host, written as a
// script: its words are ssh's options, the host and the command.
inline std::string wrapped_ssh(const test_hosts& hosts, const std::string& name, const std::string& body)
{
    const std::string path = hosts.dir() + "/" + name;
    std::ofstream(path) << "#!/bin/bash\n"
                        << "# The host and the remote command are the last two words.\n"
                        << "host=${@: -2:1}; command=${@: -1}; options=(\"${@:1:$#-2}\")\n"
                        << body << "\n"
                        << "exec " << hosts.ssh_command() << " \"${options[@]}\" \"$host\" \"$command\"\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

inline const json& cell(const json& doc, const std::string& from, const std::string& to)
{
    for (const json& c : doc["cells"])
        if (c["from"] == from && c["to"] == to)
            return c;
    throw std::runtime_error("no cell " + from + " -> " + to);
}


// One cell's rate each way between hosts i and j on their links as they are
// (GB/s): a matrix of the two, one round, unchecked, written to DIR/free.json.
struct free_rates {
    double there = 0; // i -> j
    double back = 0;  // j -> i
    std::string failure; // "" where the matrix ran
    double slower() const { return std::min(there, back); }
};

inline free_rates free_rates_between(const test_hosts& hosts, int i, int j)
{
    const std::string file = hosts.dir() + "/free.json";
    const outcome free = matrix_over(hosts, {i, j}, hosts.ssh_command(),
        {"--no-check", "--no-link-ceiling", "--warmup", "0", "--rounds", "1", "--json", file});
    if (free.status != 0)
        return {.failure = "the free matrix exited " + std::to_string(free.status) + ": " + free.out + free.err};
    const json doc = json::parse(slurp(file));
    return {.there = cell(doc, hosts.address(i), hosts.address(j))["median"].get<double>(),
        .back = cell(doc, hosts.address(j), hosts.address(i))["median"].get<double>(), .failure = ""};
}

// Host i's network gone: its link down inside its namespace, as a host that
// vanishes mid-cell.
inline outcome run_down(const test_hosts& hosts, int i)
{
    return run({"ip", "-n", hosts.namespace_name(i), "link", "set", "eth0", "down"}, std::chrono::seconds(20));
}

} // namespace matrix_hosts
