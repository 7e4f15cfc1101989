#pragma once

#include "measure/process.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// The one owner of the processes the harness and its helpers start: a child
// owned by a scope, the run's own list of children that the clean-up ends, and
// the ending of a process group or of every process below this one.

// sig to the process group led by pid, or to pid alone before it has made its
// group. Safe in a signal handler.
void signal_group(pid_t pid, int sig);

// A child in a process group of its own that cannot outlive its owner: killed
// if the process that started it dies (spawn_mode::detached), killed with its
// group and reaped when the owner goes first, by an exception too.
class owned_child {
public:
    // Throws std::system_error if it cannot be started or watched.
    owned_child(const std::vector<std::string>& argv, std::vector<int> fds);
    ~owned_child();
    owned_child(const owned_child&) = delete;
    owned_child& operator=(const owned_child&) = delete;

    pid_t pid() const { return pid_; }

    // Readable once the child has ended.
    int ended() const { return ended_; }

    // Whether it has ended within most (it is then still to be reaped).
    bool wait_for(std::chrono::milliseconds most) const;

    // Its wait status; it is gone after.
    int reap();

    // SIGTERM to its group, then SIGKILL if it has not ended within grace; its
    // wait status.
    int stop(std::chrono::milliseconds grace);

private:
    pid_t pid_;
    int ended_ = -1;
};

// Whether /proc shows this process's own PID namespace: otherwise its numbers
// name other processes, and neither the byte counts nor the parents read there
// may be trusted.
bool proc_is_ours();

// For a child subreaper (PR_SET_CHILD_SUBREAPER), whose descendants come to it
// when their parents die: kill every descendant and reap every child until
// none is left. The usual case, nothing left running, costs one waitpid. A
// descendant born after a walk of /proc is found by the next, after a child has
// ended or 20 ms at most. Without a /proc of its own (walk false) they cannot be
// found: it waits for them.
void end_descendants(bool walk);

// The run's children, which the clean-up (measure/clean_up.h) ends however
// the run ends.
namespace scratch {

// Start argv grouped (in this session, in a process group of its own or of the
// one_group that lives, killed with the harness) with fds as its descriptors
// 0, 1, 2...; stopped by the clean-up until it is reaped.
// Throws interrupted once a signal has asked the run to end, and
// std::runtime_error once its deadline has passed.
// own_session: in a session of its own instead, with no terminal to prompt on
// (ssh asking for a password or a host key would stop the run).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<int>& fds, bool own_session = false);

// While one lives, the children spawned join one process group, led by the
// first: the processes of one contender's pipelines, stopped together.
struct one_group {
    one_group();
    ~one_group();
    one_group(const one_group&) = delete;
    one_group& operator=(const one_group&) = delete;
};

// Wait for a spawned child: its wait status.
int reap(pid_t pid);

// End a spawned child given up on, and all it started in its group, at once
// (SIGKILL: it had its time); reap it after.
void stop(pid_t pid);

// sig to every child and its group. Safe in a signal handler.
void signal_children(int sig);

// Wait for every child, for at most grace_ms; then SIGKILL what is left and
// wait. Safe in a signal handler.
void end_children(long grace_ms);

} // namespace scratch
