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

// Ends the run at once with immediate_termination_status, running no clean-up.
[[noreturn]] void terminate_run();

// Prints message and a line end on standard output; exits with status 2.
[[noreturn]] void report_error(const char* message);

// Prints "<message> ([Error <code>] <system text>)\n" on standard error; exits
// with status 2.
[[noreturn]] void report_system_error(const char* message, std::uint32_t code);

// Prints prefix, the UTF-16 text as UTF-8, then suffix, on standard error.
// The caller decides how the run ends.
void report_text_failure(const char* prefix, const char16_t* text, const char* suffix);

// The message for a template that cannot be expanded, then immediate termination.
[[noreturn]] void report_unexpandable_template(const char16_t* template_text);
