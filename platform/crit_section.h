// The critical section of the coarse set: while one thread holds it, no
// other thread reads the clock or draws.
#pragma once

// Other threads' clock reads and drawing pass crit_shared_enter/leave (the
// clock functions do this themselves). Nesting in the holding thread is
// allowed.
void crit_enter();
void crit_exit();
void crit_shared_enter();
void crit_shared_leave();
