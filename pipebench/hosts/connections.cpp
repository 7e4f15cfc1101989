#include "hosts/connections.h"

#include "hosts/preflight.h"
#include "measure/ssh.h"
#include "measure/process.h"
#include "measure/children.h"
#include "measure/interruption.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace {

// The sockets the masters have made under dir so far.
std::size_t sockets_in(const std::string& dir)
{
    std::size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            struct stat st{};
            if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                ++n;
        }
        closedir(d);
    }
    return n;
}

} // namespace

shared_connections::shared_connections(const std::string& ssh, const std::vector<host_info>& hosts, const std::string& dir)
    : ssh_(ssh)
{
    if (ssh_sets(ssh, "ControlPath") || ssh_sets(ssh, "ControlMaster"))
        return;
    const std::string path = " -o ControlPath=" + dir + "/%r@%h:%p";
    ssh_ = ssh + path + " -o ControlMaster=no";
    const std::string as_master = ssh + path + " -o ControlMaster=yes -o ControlPersist=no";
    for (const host_info& h : hosts) {
        if (h.state != host_state::ok)
            continue;
        pipe_ends in;
        // Its session reads its input to the end, and so ends with the master's.
        const pid_t pid = scratch::spawn(over_ssh(as_master, h.ssh_destination(), "exec cat >/dev/null"), {in.read, CLOSED, CLOSED}, true);
        in.close_read();
        masters_.push_back({pid, in.write});
        in.write = -1;
    }
    // Until every master listens, or a moment has passed: a cell whose host has
    // none yet connects on its own.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sockets_in(dir) < masters_.size() && std::chrono::steady_clock::now() < give_up && !scratch::caught_signal()) {
        const timespec step{0, 20 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

shared_connections::~shared_connections()
{
    for (const master& m : masters_)
        close(m.input);
    // Each ends once its session has: a moment, then it is ended.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const master& m : masters_) {
        while (std::chrono::steady_clock::now() < give_up) {
            siginfo_t ended{};
            if (waitid(P_PID, static_cast<id_t>(m.pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == m.pid)
                break;
            const timespec step{0, 20 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
        scratch::stop(m.pid);
        scratch::reap(m.pid);
    }
}
