#include "child/cleanup.h"

#include "launcher/run_state.h"
#include "platform/platform.h"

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

    platform_delete_tree(g_run.unpack_directory);
    for (int attempt = 0; attempt < cleanup_delete_retries; ++attempt) {
        if (!platform_is_directory(g_run.unpack_directory)) break;
        platform_sleep_ms(cleanup_retry_interval_ms);
        platform_delete_tree(g_run.unpack_directory);
    }
}

bool on_console_event(int event) {
    switch (event) {
        case platform_event_interrupt:
        case platform_event_break:
        case platform_event_close:
        case platform_event_logoff:
        case platform_event_shutdown:
            g_run.shutting_down = true;
            cleanup_unpack();
            break;
        default:
            break;
    }
    return false;
}
