// Immediate termination: the run ends at once when an internal limit is hit.
// A header of its own, below the failure reports and beneath the platform
// seam: the bounded text helpers and the platform layers end the run this way
// and need nothing else of the reports. Written once over the seam's output
// and exit calls.
#pragma once

// The status of an immediate termination: an internal limit was hit (a buffer
// would overflow, a value the launcher relies on is malformed). Non-zero and
// distinct from 1 (the child's status could not be read) and 2 (a reported
// error); the value is sysexits' EX_SOFTWARE.
inline constexpr int immediate_termination_status = 70;

// Ends the run at once with immediate_termination_status. Runs no clean-up
// beyond the exit clean-up below, and says what failed when a reason is set.
[[noreturn]] void terminate_run();

// What the run is doing, for the message of an immediate termination:
// "Error, <reason>." on standard output. Null for no message.
void set_termination_reason(const char* reason);

// Runs once before any reported error or immediate termination ends the
// process: set by the parent once its run directory exists, so that no exit
// leaves it behind.
void set_exit_cleanup(void (*cleanup)());

// Runs the exit clean-up, once, whichever thread gets here first (a failure
// inside it ends the process without running it again). For the reports.
void run_exit_cleanup();
