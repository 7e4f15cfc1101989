#pragma once

#include <string>

// One run measures on a machine at a time: two runs at once share processors
// and free space, and each would measure the other. Each user's runs take an
// flock on a file of that user's own, mode 0600 (PIPEBENCH_LOCK, else
// /run/lock/pipebench.lock for root and /run/lock/pipebench-UID.lock for
// others), from before the first round to the end, so that no one else can
// hold a run's lock; and each waits, too, while a run of another user holds
// its own lock beside it, as /proc/locks shows, if what holds it is a
// pipebench run (by its command; anyone can flock a file they can read). A wait names the holder and
// ends at the timeout.

struct machine_lock {
    int fd = -1;
    std::string note;    // for the record: how long it waited, or that it did not (--no-wait)
    std::string failure; // the lock could not be taken, or the wait passed its timeout: nothing is measured
};

// How long a run waits for another by default, in seconds.
inline constexpr double LOCK_TIMEOUT_S = 1800;

// Take the lock, waiting for other runs (at most timeout_s) unless wait is
// false; says on standard error that it waits, and for whom.
machine_lock take_machine_lock(bool wait, double timeout_s = LOCK_TIMEOUT_S);

// The run holding an flock on the file at path, as /proc/locks and /proc/PID
// tell it: "pid 1234, pipebench --rounds 6, of root"; "" if none does.
std::string lock_holder(const std::string& path);
