// Removing the unpack directory at the end of a parent run, and on console
// and session events.
#pragma once

inline constexpr unsigned cleanup_child_grace_ms = 5000;
inline constexpr int cleanup_delete_retries = 20;
inline constexpr unsigned cleanup_retry_interval_ms = 100;

// Makes sure the child is gone (up to 5 s, then terminated with status 0) and
// deletes the unpack directory, retrying for about two seconds while it
// still exists.
void cleanup_unpack();

// The parent's event handler: interrupt, break, close, log-off and shut-down
// clean up; every event returns false so that its default action follows.
bool on_console_event(int event);
