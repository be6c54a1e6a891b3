#include "child/launch.h"

#include "command_line/command_line.h"
#include "common/report.h"
#include "common/text.h"
#include "paths/environment.h"
#include "paths/own_path.h"

child_command prepare_child_command(int argument_count, char16_t* const* argument_vector) {
    set_termination_reason("couldn't launch child (the launcher's own path is unknown or too long)");
    static char16_t launcher_directory[own_path_capacity];
    text_copy(launcher_directory, own_path_capacity, resolve_own_path(false));
    std::size_t cut = text_last_separator(launcher_directory, text_length(launcher_directory));
    if (cut != text_not_found) text_truncate(launcher_directory, cut);
    env_set(MORVEL_ENV_DIRECTORY, platform_native_path(launcher_directory));
    if (argument_count < 1) terminate_run();
    env_set(MORVEL_ENV_ORIGINAL_ARGV0, argument_vector[0]);

    static char16_t child_path[path_capacity];
    std::size_t child_path_length = platform_own_executable_path(child_path, path_capacity);
    // A path cut short would start some other program, or none.
    if (child_path_length == 0 || child_path_length >= path_capacity) terminate_run();

    int count = 0;
    char16_t** arguments = platform_split_command_line(&count);
    if (arguments == nullptr || count < 1) {
        report_system_error("Error, couldn't launch child", platform_last_error());
    }
    arguments[0] = child_path;
    set_termination_reason(nullptr);
    return child_command{child_path, arguments, count};
}

platform_process start_child(const child_command* command, platform_process* child_slot, stop_flags* flags) {
    set_termination_reason("couldn't launch child (its command line would be longer than 32767 characters)");
    static char16_t line[command_line_capacity];
    line[0] = 0;
    for (int i = 0; i < command->count; ++i) {
        if (i > 0) text_append_unit(line, command_line_capacity, u' ');
        quote_argument(line, command->arguments[i]);
    }
    set_termination_reason(nullptr);

    platform_slot_lock();
    if (flags->shutting_down) {
        platform_slot_unlock();
        stop_main_thread_for_shutdown(flags);
    }
    platform_process child = platform_spawn(command->program, line);
    if (child == nullptr) {
        // Read before the unlock, which could replace the system's last error.
        std::uint32_t code = platform_last_error();
        platform_slot_unlock();
        report_system_error("Error, couldn't launch child", code);
    }
    *child_slot = child;
    platform_slot_unlock();
    return child;
}

std::uint32_t wait_for_child(platform_process child, platform_process* child_slot, stop_flags* flags) {
    // Waits without the lock, so that an event handler can take it and end the child meanwhile.
    platform_wait_process(child, platform_wait_forever);

    platform_slot_lock();
    if (flags->shutting_down) {
        platform_slot_unlock();
        stop_main_thread_for_shutdown(flags);
    }
    std::uint32_t status = 0;
    if (!platform_process_exit_status(child, &status)) status = 1;
    // Released and cleared under one lock, so that a handler never finds a released process in the
    // slot.
    platform_release_child(child);
    *child_slot = nullptr;
    platform_slot_unlock();
    return status;
}
