#include "platform/terminate.h"

#include <atomic>
#include <cstdio>

#include "platform/platform.h"

namespace {

// Both global because terminate_run() and the reports take no context: they
// end the run from any depth (the bounded text helpers, the platform layers)
// and from the event handler's thread, where no state of the run is at hand.
const char* g_termination_reason = nullptr;
std::atomic<void (*)()> g_exit_cleanup{nullptr};

}  // namespace

void run_exit_cleanup() {
    void (*cleanup)() = g_exit_cleanup.exchange(nullptr);
    if (cleanup != nullptr) cleanup();
}

void set_termination_reason(const char* reason) { g_termination_reason = reason; }

void set_exit_cleanup(void (*cleanup)()) { g_exit_cleanup = cleanup; }

void terminate_run() {
    const char* reason = g_termination_reason;
    if (reason != nullptr) {
        char line[256];
        int length = std::snprintf(line, sizeof line, "Error, %s.\n", reason);
        if (length > 0) {
            auto count = static_cast<std::size_t>(length);
            platform_write_stdout(line, count < sizeof line ? count : sizeof line - 1);
        }
    }
    // Remove what can be removed, then end.
    run_exit_cleanup();
    platform_show_unseen_output();
    platform_terminate_now(immediate_termination_status);
}
