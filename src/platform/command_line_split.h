// A command line split back into arguments by Windows' rules (see
// command_line/command_line.h, which quotes by the same rules). Beneath the
// seam: on Windows the child's own runtime splits its line, and the POSIX
// layer plays that part for its child with this split.
#pragma once

// Returns a heap vector (with a null after the last argument) that lives
// until the process ends; *count gets the number of arguments.
char16_t** split_windows_command_line(const char16_t* line, int* count);
