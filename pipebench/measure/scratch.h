#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

// Everything a run leaves on the machine passes through here: its private
// directories, the files in them and its child processes. One clean-up serves a
// normal end, an error and SIGINT, SIGTERM or SIGHUP: it stops every child's
// process group and removes every file and directory made. The first signal
// only stops the children and is noted, so that the run can still say what it
// measured; a second one cleans up and exits with 128 + the first's number.
namespace scratch {

// Catch SIGINT, SIGTERM and SIGHUP from here on, those not ignored already,
// SIGALRM for the deadline, and SIGTSTP and SIGCONT to stop the children with
// the run.
void catch_signals();

// The signal that asked the run to end, or 0.
int caught_signal();

// The run was stopped (Ctrl+Z) and continued: its children stopped with it.
bool stopped_for_a_while();

// What spawn throws once a signal has asked the run to end.
struct interrupted : std::runtime_error {
    interrupted() : std::runtime_error("interrupted") {}
};

// Stop every child if they are still running after seconds; disarm says
// whether that happened.
void arm_deadline(double seconds);
bool disarm_deadline();

// A fresh directory, mode 0700, under parent; removed by the clean-up.
std::string make_dir(const std::string& parent);

// Remove the private directories under parent of runs that no longer exist
// (killed outright, so that their clean-up never ran): only our own, only
// through no link.
void remove_leftovers(const std::string& parent);

// dir/name, to be made by the caller and removed by the clean-up.
std::string claim(const std::string& dir, const std::string& name);
std::string claim_path(const std::string& path);

// Forget a claimed path that the caller has removed.
void release(const std::string& path);

// A regular file under dir with no name, open read-write with extra flags
// (O_APPEND, say), close-on-exec: it goes when its last descriptor closes. Where
// the file system cannot make one, a fresh private name unlinked at once.
// Throws std::system_error if neither can be made.
int unnamed_file(const std::string& dir, int flags = 0);

// Start argv grouped (in this session, in a process group of its own or of the
// one_group that lives, killed with the harness) with fds as its descriptors
// 0, 1, 2...; stopped by the clean-up until it is reaped.
// Throws interrupted once a signal has asked the run to end.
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

// What a second signal, ending the run at once, says on standard error
// after the clean-up ("" nothing): what it leaves of the outputs being written.
void last_words(const std::string& text);

// Stop every child, remove every path and directory. Safe in a signal handler.
void clean_up();

// Calls clean_up when main's scope ends, however it ends.
struct guard {
    guard() = default;
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    ~guard() { clean_up(); }
};

} // namespace scratch
