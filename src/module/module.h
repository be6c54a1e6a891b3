// The child's last step: loading the application module from the unpack
// directory and handing the process over to it.
#pragma once

// Loads the application module from module_path (empty when the archive
// held none), with unpack_directory searched for the libraries it loads, and
// returns what its run_code returns.
int run_application_module(const char16_t* module_path, const char16_t* unpack_directory);

// The application module's entry point. On Windows the text is wchar_t, the
// same 16-bit units.
using run_code_function = int (*)(int argument_count, char16_t** arguments, const char16_t* module_path);
