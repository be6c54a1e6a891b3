// Failure reports. Every failure is reported where it happens and ends the
// process; nothing is passed upwards.
#pragma once

#include <cstdint>

#include "platform/terminate.h"

// The status after any reported error.
inline constexpr int reported_error_status = 2;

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

// For an executable whose file is shorter than its image needs (a download
// cut short): says so on standard error; exits with status 2.
[[noreturn]] void report_incomplete_executable(std::uint64_t file_size, std::uint64_t needed);

// The message for a template that cannot be expanded, then immediate termination.
[[noreturn]] void report_unexpandable_template(const char16_t* template_text);
