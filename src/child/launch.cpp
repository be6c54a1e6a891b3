#include "child/launch.h"

#include <cstdint>

#include "cleanup/cleanup.h"
#include "command_line/command_line.h"
#include "common/report.h"
#include "common/text.h"
#include "launcher/run_state.h"
#include "paths/build_values.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "platform/platform.h"
#include "run_directory/cache.h"
#include "run_directory/run_directory.h"

int launch_child() {
    set_termination_reason("couldn't launch child (the launcher's own path is unknown or too long)");
    static char16_t launcher_directory[own_path_capacity];
    text_copy(launcher_directory, own_path_capacity, resolve_own_path(false));
    std::size_t cut = text_last_backslash(launcher_directory, text_length(launcher_directory));
    if (cut != text_not_found) text_truncate(launcher_directory, cut);
    env_set(MORVEL_ENV_DIRECTORY, platform_native_path(launcher_directory));
    if (platform_argument_count() < 1) terminate_run();
    env_set(MORVEL_ENV_ORIGINAL_ARGV0, platform_argument_vector()[0]);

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

    set_termination_reason("couldn't launch child (its command line would be longer than 32767 characters)");
    static char16_t line[command_line_capacity];
    line[0] = 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text_append_unit(line, command_line_capacity, u' ');
        quote_argument(line, arguments[i]);
    }
    set_termination_reason(nullptr);

    // Under the slot's lock, so that an event handler either finds the child
    // in the slot or has already stopped the launch.
    platform_slot_lock();
    if (g_run.shutting_down) {
        platform_slot_unlock();
        stop_main_thread_for_shutdown();
    }
    platform_process child = platform_spawn(child_path, line);
    if (child == nullptr) {
        std::uint32_t code = platform_last_error();
        platform_slot_unlock();
        report_system_error("Error, couldn't launch child", code);
    }
    g_run.child = child;
    platform_slot_unlock();
    platform_watch_session_end();

    // The parent is idle now, and the application starts meanwhile.
    sweep_stale_directories(g_run.unpack_directory, morvel_build_values.unpack_template);
    if (morvel_build_values.cached) sweep_old_versions();

    platform_wait_process(child, platform_wait_forever);

    platform_slot_lock();
    // An event that came while the child ran decides how the run ends: its
    // handler removes the directory and ends the process as the event does.
    if (g_run.shutting_down) {
        platform_slot_unlock();
        stop_main_thread_for_shutdown();
    }
    std::uint32_t status = 0;
    if (!platform_process_exit_status(child, &status)) status = 1;
    platform_release_child(child);
    g_run.child = nullptr;
    platform_slot_unlock();

    cleanup_unpack();
    if (g_run.shutting_down) stop_main_thread_for_shutdown();
    return static_cast<int>(status);
}
