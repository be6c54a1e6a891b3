// The run state: what the stages of one launcher process share, owned by the
// run sequence for the life of the process. Each stage gets the parts it
// needs; only the event handler reaches the whole, through one pointer.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/launcher_role.h"
#include "common/stop_flags.h"
#include "paths/build_values.h"
#include "platform/platform.h"
#include "run_directory/cache.h"
#include "run_directory/run_directory.h"

struct run_state {
    // This build's values, from the launcher's own image.
    build_values values = {};
    launcher_role role = launcher_role::parent;
    // The unpack directory and this process's hold on it.
    held_directory directory;
    // A cached build's unpack, from its opening to the sweep of old versions.
    cached_unpack cached;
    // The application module's path, as unpacking found it.
    const char16_t* module_path = nullptr;
    // The child's handle while it runs; guarded by platform_slot_lock().
    platform_process child = nullptr;
    stop_flags flags;
    // The start-up progress while it shows, and what the writers have
    // written, for it.
    platform_progress progress = nullptr;
    std::atomic<std::uint64_t> bytes_written{0};
};
