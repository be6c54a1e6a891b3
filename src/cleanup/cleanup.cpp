#include "cleanup/cleanup.h"

void cleanup_unpack(held_directory* directory, platform_process* child_slot, stop_flags* flags) {
    platform_slot_lock();
    if (*child_slot != nullptr && !platform_wait_process(*child_slot, cleanup_child_grace_ms)) {
        platform_terminate_process(*child_slot, 0);
    }
    platform_slot_unlock();

    // An unpacking still under way first stops at its next safe point
    // (within one chunk), so nothing can be written after the delete.
    if (flags->shutting_down) {
        while (flags->unpack_writing) platform_sleep_ms(1);
    }
    if (!flags->unpack_started) return;

    remove_run_directory(directory->path, directory->hold.exchange(nullptr));
}
