#pragma once

// A run's deadline, on the real-time timer (SIGALRM): once it passes, the
// clean-up's handler stops every child and no more start.
namespace scratch {

// Stop every child if they are still running after seconds; disarm says
// whether that happened.
void arm_deadline(double seconds);
bool disarm_deadline();

// Whether the deadline last armed has passed, and the handler's note that it
// has. Safe in a signal handler.
bool deadline_passed();
void note_deadline_passed();

// The timer held while the run is stopped (Ctrl+Z) and given back when it
// continues: only one that the pause held, so that any other SIGCONT leaves it
// be. Safe in a signal handler.
void pause_deadline();
void resume_deadline();

} // namespace scratch
