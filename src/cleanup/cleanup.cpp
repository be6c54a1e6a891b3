#include "cleanup/cleanup.h"

#include "launcher/run_state.h"
#include "platform/platform.h"
#include "run_directory/run_directory.h"

void cleanup_unpack() {
    platform_slot_lock();
    if (g_run.child != nullptr && !platform_wait_process(g_run.child, cleanup_child_grace_ms)) {
        platform_terminate_process(g_run.child, 0);
    }
    platform_slot_unlock();

    // An unpacking still under way first stops at its next safe point
    // (within one chunk), so nothing can be written after the delete.
    if (g_run.shutting_down) {
        while (g_run.unpack_writing) platform_sleep_ms(1);
    }
    if (!g_run.unpack_started) return;

    remove_run_directory(g_run.unpack_directory, g_run.hold.exchange(nullptr));
}

void cleanup_after_failure() {
    // Called where the main thread fails, which writes nothing from here on;
    // the event handler must not wait for it.
    g_run.unpack_writing = false;
    cleanup_unpack();
}

bool on_console_event(int event) {
    switch (event) {
        case platform_event_interrupt:
        case platform_event_break:
        case platform_event_close:
        case platform_event_logoff:
        case platform_event_shutdown:
            g_run.shutting_down = true;
            // A signal that only the parent got goes on to the child, which
            // then has the grace period to end by itself.
            platform_slot_lock();
            if (g_run.child != nullptr) platform_forward_event(g_run.child, event);
            platform_slot_unlock();
            cleanup_unpack();
            break;
        default:
            break;
    }
    return false;
}
