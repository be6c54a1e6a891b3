// Failure reports. Every failure is reported where it happens and ends the
// process; nothing is passed upwards.
#pragma once

#include <cstdint>

// The status of an immediate termination: an internal limit was hit (a buffer
// would overflow, a value the launcher relies on is malformed). Non-zero and
// distinct from 1 (the child's status could not be read) and 2 (a reported
// error); the value is sysexits' EX_SOFTWARE.
inline constexpr int immediate_termination_status = 70;

// The status after any reported error.
inline constexpr int reported_error_status = 2;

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

// Prints message and a line end on standard output; exits with status 2.
[[noreturn]] void report_error(const char* message);

// Prints "<message> ([Error <code>] <system text>)\n" on standard error; exits
// with status 2.
[[noreturn]] void report_system_error(const char* message, std::uint32_t code);

// Prints prefix, the UTF-16 text as UTF-8, then suffix, on standard error.
// The caller decides how the run ends.
void report_text_failure(const char* prefix, const char16_t* text, const char* suffix);

// Prints prefix, the path in the system's own form, "' ([Error <code>]
// <system text>)" and a line end on standard error; exits with status 2.
[[noreturn]] void report_path_system_error(const char* prefix, const char16_t* path, std::uint32_t code);

// Prints prefix, the path in the system's own form, then suffix, on standard
// error; exits with status 2.
[[noreturn]] void report_path_error(const char* prefix, const char16_t* path, const char* suffix);

// The message for a template that cannot be expanded, then immediate termination.
[[noreturn]] void report_unexpandable_template(const char16_t* template_text);
