/*
 * Runs one deadline on the process's real-time timer; the SIGALRM handler records its passing in a
 * flag that outlasts disarming and is cleared by the next arming.
 */
#include "measure/deadline.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>

namespace scratch {
namespace {

volatile sig_atomic_t passed = 0;
volatile sig_atomic_t timer_paused = 0;
itimerval paused{};

} // namespace

void arm_deadline(double seconds)
{
    passed = 0;
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
    // A zero it_value would disarm the timer: 0.0000004 s truncates to 0 microseconds, so 1 is
    // used.
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0)
        timer.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

bool disarm_deadline()
{
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    return passed != 0;
}

bool deadline_passed()
{
    return passed != 0;
}

void note_deadline_passed()
{
    passed = 1;
}

void pause_deadline()
{
    const itimerval off{};
    // Saves the time left; with no timer running that is zero, and resuming starts none.
    setitimer(ITIMER_REAL, &off, &paused);
    timer_paused = 1;
}

void resume_deadline()
{
    if (timer_paused) {
        setitimer(ITIMER_REAL, &paused, nullptr);
        timer_paused = 0;
    }
}

} // namespace scratch
