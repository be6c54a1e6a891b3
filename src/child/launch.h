// Starting the child: a second copy of this executable with the same
// arguments, standard handles and environment, waited for without limit.
#pragma once

#include <cstdint>

#include "common/stop_flags.h"
#include "platform/platform.h"

// What the child is started with.
struct child_command {
    const char16_t* program;  // this executable, as the system names it
    char16_t** arguments;     // the parent's, the first replaced by program
    int count;
};

// Publishes the launcher's directory and its first argument (of the argument
// vector) for the application, and returns the child's command: this
// executable's own path and the parent's command line, split.
child_command prepare_child_command(int argument_count, char16_t* const* argument_vector);

// Starts the child and leaves it in *child_slot, under the slot's lock: an
// event handler either finds it there or has already stopped the launch
// (the main thread then parks for it).
platform_process start_child(const child_command* command, platform_process* child_slot, stop_flags* flags);

// Waits for the child, takes it out of the slot and returns its exit status
// (1 when that cannot be read). When an event came meanwhile, parks instead:
// the handler removes the directory and ends the process as the event does.
std::uint32_t wait_for_child(platform_process child, platform_process* child_slot, stop_flags* flags);
