// What reaches the parent's run from outside its sequence: console and
// session events, and the exit clean-up of a reported error or an immediate
// termination. Both come on threads or at points the run sequence cannot pass
// its state to, so they find it through the one pointer given here.
#pragma once

#include "launcher/run_state.h"

// The run the two below act on, from before either can be called.
void answer_events_for(run_state* run);

// The parent's event handler: interrupt, break, close, log-off and shut-down
// clean up; every event returns false so that its default action follows.
bool on_console_event(int event);

// The clean-up, for a reported error or an immediate termination of the
// parent once its run directory exists.
void cleanup_after_failure();
