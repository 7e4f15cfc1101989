#pragma once

#include <signal.h>

#include <stdexcept>

// What the signals that end or stop a run have said, and a hold on them while
// the lists their handlers walk (the run's children and scratch files) change.
// The handlers are the clean-up's (measure/clean_up.h); this is what they note.
namespace scratch {

// SIGINT, SIGTERM and SIGHUP: what asks a run to end.
inline constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The signal that asked the run to end, or 0.
int caught_signal();

// The run was stopped (Ctrl+Z) and continued: its children stopped with it.
bool stopped_for_a_while();

// What the handlers note. Safe in a signal handler.
void note_caught(int sig);
void note_stopped();

// What spawn throws once a signal has asked the run to end.
struct interrupted : std::runtime_error {
    interrupted() : std::runtime_error("interrupted") {}
};

// The ending signals, SIGALRM for the deadline, and SIGTSTP and SIGCONT,
// which stop and continue the children with the run.
sigset_t caught_set();

// The caught signals wait while this lives, so that no handler walks a list
// half written.
class signals_held {
public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t before_;
};

} // namespace scratch
