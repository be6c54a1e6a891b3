/*
 * Holds one run state and parks the calling thread forever.
 */
#include "launcher/run_state.h"

run_state g_run;

void stop_main_thread_for_shutdown() {
    g_run.unpack_writing = false;
    for (;;) platform_sleep_ms(1000);
}
