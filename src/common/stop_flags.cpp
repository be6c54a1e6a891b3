/*
 * Clears the writing flag first, because the sleep loop never returns.
 */
#include "common/stop_flags.h"

#include "platform/platform.h"

void stop_main_thread_for_shutdown(stop_flags* flags) {
    flags->unpack_writing = false;
    for (;;) platform_sleep_ms(1000);
}
