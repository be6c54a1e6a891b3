/*
 * Captures process start state, then runs the launcher.
 */
#include "launcher/run.h"
#include "platform/posix/posix_signals.h"
#include "platform/posix/posix_text.h"

int main(int argc, char** argv) {
    // Handler registration later leaves signals ignored here unblocked.
    posix_record_start_signals();
    posix_set_arguments(argc, argv);
    return launcher_main();
}
