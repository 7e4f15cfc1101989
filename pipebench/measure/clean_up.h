#pragma once

#include <string>

// The one clean-up of a run: it serves a normal end, an error and SIGINT,
// SIGTERM or SIGHUP, stopping every child's process group (measure/children.h)
// and removing every file and directory made (measure/scratch.h). The first
// signal only stops the children and is noted (measure/interruption.h), so
// that the run can still say what it measured; a second one cleans up and
// exits with 128 + the first's number.
namespace scratch {

// Catch SIGINT, SIGTERM and SIGHUP from here on, those not ignored already,
// SIGALRM for the deadline (measure/deadline.h), and SIGTSTP and SIGCONT to
// stop the children with the run.
void catch_signals();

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
