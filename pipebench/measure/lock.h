#pragma once

#include <string>

// One run measures on a machine at a time: two runs at once share processors
// and free space, and each would measure the other. A run holds an flock on a
// file every user can open (PIPEBENCH_LOCK, else /run/lock/pipebench.lock) from
// before its first round to its end.

struct machine_lock {
    int fd = -1;
    std::string note; // for the record: what kept the lock from being taken, or how long it waited
};

// Take the lock, waiting for another run unless wait is false; says on standard
// error that it waits. A lock that cannot be had at all is a note, not a failure.
machine_lock take_machine_lock(bool wait);
