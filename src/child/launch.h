// Starting the child: a second copy of this executable with the same
// arguments, standard handles and environment, waited for without limit.
#pragma once

// Publishes the launcher's directory and first argument, starts the child,
// waits for it, cleans up, and returns the child's exit status.
int launch_child();

// Appends one argument to a command line of command_line_capacity units,
// quoted so that the Windows argument rules give it back unchanged.
void quote_argument(char16_t* line, const char16_t* argument);
