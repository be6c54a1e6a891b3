// Removing the unpack directory at the end of a parent run, and on console
// and session events.
#pragma once

inline constexpr unsigned cleanup_child_grace_ms = 5000;

// Makes sure the child is gone (up to 5 s, then terminated with status 0) and
// deletes the unpack directory, retrying for about two seconds while it
// still exists, unless another process still holds it.
void cleanup_unpack();

// The same, for a reported error or an immediate termination of the parent
// once its run directory exists.
void cleanup_after_failure();

// The parent's event handler: interrupt, break, close, log-off and shut-down
// clean up; every event returns false so that its default action follows.
bool on_console_event(int event);
