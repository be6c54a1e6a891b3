// The POSIX layer's record of the signals the launcher takes as events.
#pragma once

// Whether a signal was ignored when the process started (nohup): such a
// signal stays ignored, for the launcher and for its child. Recorded once,
// by posix_record_start_signals at entry.
void posix_record_start_signals();
bool posix_ignored_at_start(int signal_number);

// The signal to pass on to the child for the event the event thread is
// handling, or 0 when the child has had it already (sent by the terminal to
// the whole foreground group).
int posix_signal_to_forward(int event);
