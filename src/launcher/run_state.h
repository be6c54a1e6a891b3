// The run state: what the stages of one launcher process share, owned by the
// run sequence for the life of the process.
#pragma once

#include <atomic>

#include "common/text.h"
#include "platform/platform.h"

enum class launcher_role { parent, child };

struct run_state {
    launcher_role role = launcher_role::parent;
    char16_t unpack_directory[path_capacity] = {};
    char16_t main_module_path[path_capacity] = {};
    // Set once the parent has made its run directory: from then on the
    // clean-up removes it.
    std::atomic<bool> unpack_started{false};
    // This process's hold on the run directory; taken by whoever releases it.
    std::atomic<platform_directory_hold*> hold{nullptr};
    // The child's handle while it runs; guarded by platform_slot_lock().
    platform_process child = nullptr;

    // Set by the event handler before it cleans up. The unpack loop and the
    // child launch look at it before each step that would add to the unpack
    // directory or start a process, and stop there for good.
    std::atomic<bool> shutting_down{false};
    // True while the main thread may still write into the unpack directory;
    // cleared when unpacking has ended or has stopped at a safe point, so
    // that a delete which follows can leave nothing behind.
    std::atomic<bool> unpack_writing{true};
};

extern run_state g_run;

// Stops the calling (main) thread for good, at a point where it holds no file
// open, while the event handler finishes and the process ends.
[[noreturn]] void stop_main_thread_for_shutdown();
