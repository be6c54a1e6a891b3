// Removing the parent's unpack directory once its child is gone: at the end
// of a run, after a failure, and on console and session events.
#pragma once

#include "common/stop_flags.h"
#include "platform/platform.h"
#include "run_directory/run_directory.h"

inline constexpr unsigned cleanup_child_grace_ms = 5000;

// Makes sure the child in the slot is gone (up to 5 s, then terminated with
// status 0) and deletes the unpack directory, retrying for about two seconds
// while it still exists, unless another process still holds it. Nothing is
// deleted before the run directory exists (unpack_started).
void cleanup_unpack(held_directory* directory, platform_process* child_slot, stop_flags* flags);
