#include "launcher/events.h"

#include "cleanup/cleanup.h"
#include "platform/platform.h"

namespace {

// Global because its readers take no context: the system calls the event
// handler with the event alone, and the exit clean-up is called by a report
// or an immediate termination from any depth of any stage.
run_state* g_events_run = nullptr;

}  // namespace

void answer_events_for(run_state* run) { g_events_run = run; }

void cleanup_after_failure() {
    run_state* run = g_events_run;
    // Called where the main thread fails, which writes nothing from here on;
    // the event handler must not wait for it.
    run->flags.unpack_writing = false;
    cleanup_unpack(&run->directory, &run->child, &run->flags);
}

bool on_console_event(int event) {
    run_state* run = g_events_run;
    switch (event) {
        case platform_event_interrupt:
        case platform_event_break:
        case platform_event_close:
        case platform_event_logoff:
        case platform_event_shutdown:
            run->flags.shutting_down = true;
            // A signal that only the parent got goes on to the child, which
            // then has the grace period to end by itself.
            platform_slot_lock();
            if (run->child != nullptr) platform_forward_event(run->child, event);
            platform_slot_unlock();
            cleanup_unpack(&run->directory, &run->child, &run->flags);
            break;
        default: break;
    }
    return false;
}
