#include "measure/clean_up.h"

#include "measure/children.h"
#include "measure/deadline.h"
#include "measure/interruption.h"
#include "measure/scratch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace scratch {
namespace {

char words[512];

// SIGTERM first: each side's launcher then ends all its program started, at any
// depth, which a SIGKILL of the launcher would leave running.
void stop_children()
{
    signal_children(SIGTERM);
}

// The first signal stops the children, so that what is in flight ends at once
// and the rounds already measured can still be told; a second ends the run here.
void on_signal(int sig)
{
    if (caught_signal() != 0) {
        clean_up();
        if (words[0] != '\0')
            (void)!write(STDERR_FILENO, words, strlen(words));
        _exit(128 + caught_signal());
    }
    note_caught(sig);
    stop_children();
}

void on_deadline(int)
{
    note_deadline_passed();
    stop_children();
}

void on_stop(int);

// Ctrl+Z: the children stop with us, and the deadline waits while we do.
void on_stop(int)
{
    note_stopped();
    pause_deadline();
    signal_children(SIGSTOP);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP); // taken when the handler returns: we stop here
}

void on_continue(int)
{
    signal_children(SIGCONT);
    resume_deadline();
    signal(SIGTSTP, on_stop);
}

} // namespace

void catch_signals()
{
    struct sigaction action{};
    action.sa_handler = on_signal;
    action.sa_mask = caught_set();
    for (const int sig : ENDING_SIGNALS) {
        // Ignored when we started (nohup, a shell's background job): stays so.
        struct sigaction before{};
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
    struct sigaction alarm{};
    alarm.sa_handler = on_deadline;
    alarm.sa_mask = caught_set();
    sigaction(SIGALRM, &alarm, nullptr);
    struct sigaction before{};
    if (sigaction(SIGTSTP, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
        signal(SIGTSTP, on_stop);
        signal(SIGCONT, on_continue);
    }
}

void last_words(const std::string& text)
{
    const signals_held held;
    const std::size_t n = std::min(text.size(), sizeof words - 1);
    text.copy(words, n);
    words[n] = '\0';
}

void clean_up()
{
    const sigset_t set = caught_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &set, &before);
    stop_children();
    end_children(2000);
    remove_files();
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace scratch
