/*
 * Runs one shell script for all work on the network and keeps what a test needs to reach the
 * hosts. The constructor checks the machine, makes a directory with links to the programs and runs
 * the script's "up"; later calls run one subcommand each, and the destructor runs "down". That
 * directory is the state shared with the script: its path goes along with each subcommand, and the
 * files net and tag are read back from it. Script errors travel as strings, "" for success, so an
 * object whose "up" failed can still be asked why.
 */
#include "test_hosts.h"

#include "support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A file that is not there gives "", the same as an empty first line.
std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether this process may make a network namespace: tried in a child, which
// is gone after.
bool can_make_namespaces()
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    // _exit, because the child must not flush buffers or run exit handlers copied from the test
    // program. Only the child is moved to the new namespace.
    if (pid == 0)
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    const int status = wait_exit(pid, std::chrono::seconds(10));
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first reason found is the one given. Making a namespace is tried last and for real, since
// root in a container may still be refused.
std::string why_unavailable()
{
    if (geteuid() != 0)
        return "test hosts need root";
    if (access("/usr/sbin/sshd", X_OK) != 0)
        return "test hosts need /usr/sbin/sshd";
    for (const char* program : {"ssh", "ssh-keygen", "ip", "tc", "bash", "unshare"})
        if (find_program(program).empty())
            return std::string("test hosts need ") + program;
    if (!can_make_namespaces())
        return "test hosts need network namespaces, and this process cannot make one";
    return "";
}

} // namespace

test_hosts::test_hosts(int count, const std::vector<std::string>& programs, const std::vector<int>& behind_one_link)
    : count_(count)
{
    unavailable_ = why_unavailable();
    // dir_ is still empty here, which tells the destructor that there is nothing to take down.
    if (!unavailable_.empty())
        return;
    dir_ = make_temp_dir();
    fs::create_directory(bin_dir());
    std::vector<std::string> all{PIPEFILL, PIPEDRAIN, PIPEBENCH};
    all.insert(all.end(), programs.begin(), programs.end());
    // Each link takes the program's file name, and create_symlink throws on a name already there,
    // so no two programs may share one.
    for (const std::string& program : all)
        fs::create_symlink(program, bin_dir() + "/" + fs::path(program).filename().string());
    std::vector<std::string> words{"up", dir_, std::to_string(count), bin_dir()};
    if (!behind_one_link.empty()) {
        std::string behind;
        // Hosts {0, 2} become the single word "0,2".
        for (const int i : behind_one_link)
            behind += (behind.empty() ? "" : ",") + std::to_string(i);
        words.push_back(behind);
    }
    failure_ = run_script(words);
    net_ = first_line(dir_ + "/net");
}

test_hosts::~test_hosts()
{
    if (dir_.empty())
        return;
    // Must come before the directory is removed: the script is given its path, and run_script
    // writes its output there. It also runs after an "up" that failed, to clear what that left.
    run_script({"down", dir_});
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string test_hosts::address(int i) const
{
    // Host 0 ends in .11 and host 2 in .13, clear of the bridge's .1.
    return net_ + "." + std::to_string(11 + i);
}

std::string test_hosts::bridge_address() const
{
    return net_ + ".1";
}

std::string test_hosts::namespace_name(int i) const
{
    // With a tag of "x7", host 1 is "pbx7h1".
    return "pb" + first_line(dir_ + "/tag") + "h" + std::to_string(i);
}

std::string test_hosts::ssh_command() const
{
    return "ssh -F " + dir_ + "/ssh_config";
}

std::vector<std::string> test_hosts::ssh(int i, const std::string& command) const
{
    // command stays one word here; the shell on the host splits it.
    return {find_program("ssh"), "-F", dir_ + "/ssh_config", address(i), command};
}

std::string test_hosts::limit(int i, const std::string& rate) const
{
    return run_script({"limit", dir_, std::to_string(i), rate});
}

std::string test_hosts::share(const std::string& rate) const
{
    return run_script({"share", dir_, rate});
}

std::string test_hosts::delay(int i, int ms) const
{
    return run_script({"delay", dir_, std::to_string(i), std::to_string(ms)});
}

std::string test_hosts::loss(int i, const std::string& percent) const
{
    return run_script({"loss", dir_, std::to_string(i), percent});
}

std::string test_hosts::congestion(int i, const std::string& name) const
{
    return run_script({"cc", dir_, std::to_string(i), name});
}

std::string test_hosts::stop(int i) const
{
    return run_script({"stop", dir_, std::to_string(i)});
}

std::string test_hosts::bare(int i) const
{
    return run_script({"bare", dir_, std::to_string(i)});
}

std::string test_hosts::run_script(const std::vector<std::string>& words) const
{
    // Into a file, not a pipe: an sshd it starts could hold a pipe open.
    const std::string said = dir_ + "/hosts.sh.out";
    // Truncated on each run, so that a message holds only what this subcommand said.
    const int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return "cannot open " + said;
    std::vector<std::string> argv{find_program("bash"), HOSTS_SCRIPT};
    argv.insert(argv.end(), words.begin(), words.end());
    const pid_t pid = spawn(argv, {CLOSED, out, out}, spawn_mode::detached);
    close(out);
    // up waits up to 300 s for a network that other sets of hosts hold.
    const int status = wait_exit(pid, std::chrono::seconds(330));
    std::stringstream text;
    text << std::ifstream(said).rdbuf();
    fs::remove(said);
    // wait_exit gives -1 for a script it had to kill; that is reported below as "timed out", and
    // other endings as "failed".
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    std::string command = "hosts.sh";
    for (const std::string& word : words)
        command += " " + word;
    // For example "hosts.sh stop DIR 1: failed: " and then the script's output.
    return command + ": " + (status < 0 ? "timed out" : "failed") + ": " + text.str();
}
