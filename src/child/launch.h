// Starting the child: a second copy of this executable with the same
// arguments, standard handles and environment, waited for without limit.
#pragma once

// Publishes the launcher's directory and first argument, starts the child,
// waits for it, cleans up, and returns the child's exit status.
int launch_child();

