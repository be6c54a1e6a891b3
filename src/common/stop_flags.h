// What the stages read to learn that the run is being stopped from outside:
// the parent's event handler sets these while the main thread works. The run
// sequence owns one set and hands it to every stage that must look.
#pragma once

#include <atomic>

struct stop_flags {
    // Set by the event handler before it cleans up. The unpack loop and the
    // child launch look at it before each step that would add to the unpack
    // directory or start a process, and stop there for good.
    std::atomic<bool> shutting_down{false};
    // True while the main thread may still write into the unpack directory;
    // cleared when unpacking has ended or has stopped at a safe point, so
    // that a delete which follows can leave nothing behind.
    std::atomic<bool> unpack_writing{true};
    // Set once the parent has made its run directory: from then on the
    // clean-up removes it.
    std::atomic<bool> unpack_started{false};
};

// Stops the calling (main) thread for good, at a point where it holds no file
// open, while the event handler finishes and the process ends.
[[noreturn]] void stop_main_thread_for_shutdown(stop_flags* flags);
