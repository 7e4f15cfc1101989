#include "measure/interruption.h"

namespace scratch {
namespace {

volatile sig_atomic_t caught = 0;
volatile sig_atomic_t was_stopped = 0;

} // namespace

int caught_signal()
{
    return caught;
}

bool stopped_for_a_while()
{
    return was_stopped != 0;
}

void note_caught(int sig)
{
    caught = sig;
}

void note_stopped()
{
    was_stopped = 1;
}

sigset_t caught_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : ENDING_SIGNALS)
        sigaddset(&set, sig);
    sigaddset(&set, SIGALRM);
    // Held too while the lists change, so that a stop or a continue never
    // signals a slot half written.
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

signals_held::signals_held()
{
    const sigset_t set = caught_set();
    sigprocmask(SIG_BLOCK, &set, &before_);
}

signals_held::~signals_held()
{
    sigprocmask(SIG_SETMASK, &before_, nullptr);
}

} // namespace scratch
