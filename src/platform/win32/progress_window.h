// The start-up window seen from the rest of the Windows layer.
#pragma once

// Takes down the start-up window, if one shows, before a failure is shown in
// a box; waits a moment at most for its thread.
void win32_take_down_progress();

// True when this executable is a console program (its PE subsystem is the
// console's): the packer's console builds.
bool win32_is_console_program();
