// Which role this process plays, and, as the child, handing the process over
// to the application module.
#pragma once

#include <cstdint>

#include "launcher/run_state.h"

// Child when MORVEL_ONEFILE_PARENT names a live process running this same
// executable; parent otherwise (any failure on the way means parent).
launcher_role decide_role();

// Parses a process id as the role decision reads it: optional leading white
// space, an optional sign ('-' negates modulo 2^32), digits, nothing after,
// at most 4294967295. False when the text is no such number.
bool parse_process_id(const char16_t* text, std::uint32_t* id);

// Loads the application module from the main module path and returns what
// its run_code returns.
int run_application_module();

// The application module's entry point. On Windows the text is wchar_t, the
// same 16-bit units.
using run_code_function = int (*)(int argument_count, char16_t** arguments, const char16_t* module_path);
