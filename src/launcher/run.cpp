#include "launcher/run.h"

#include "child/launch.h"
#include "child/role.h"
#include "cleanup/cleanup.h"
#include "common/report.h"
#include "launcher/run_state.h"
#include "module/module.h"
#include "paths/build_values.h"
#include "paths/environment.h"
#include "paths/template.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "run_directory/cache.h"
#include "run_directory/run_directory.h"

namespace {

void unpack(const unsigned char* blob, std::uint64_t blob_size) {
    // Both live as long as the process: the child hands over to the
    // application with its reader still open.
    static payload_reader reader;
    static unpack_state unpacking;
    set_termination_reason("couldn't unpack attached data (a name or path in it is too long)");
    payload_open(&reader, blob, blob_size);
    unpack_archive(&reader, &unpacking, g_run.role);
    set_termination_reason(nullptr);
}

}  // namespace

int run_launcher(const unsigned char* blob, std::uint64_t blob_size) {
    platform_drop_current_directory_from_library_search();

    g_run.role = decide_role();

    if (g_run.role == launcher_role::parent) {
        // Shared values from an enclosing run must never be reused.
        env_unset(MORVEL_ENV_START);
        env_unset(MORVEL_ENV_TIME_US);
        env_unset(MORVEL_ENV_RANDOM);
        char16_t own_id[16] = {};
        text_append_decimal(own_id, sizeof own_id / sizeof own_id[0], platform_process_id());
        env_set(MORVEL_ENV_PARENT, own_id);
    }

    const char16_t* unpack_template = morvel_build_values.unpack_template;
    if (!expand_target_template(g_run.unpack_directory, unpack_template, path_capacity)) {
        report_unexpandable_template(unpack_template);
    }

    if (g_run.role == launcher_role::parent) {
        if (!platform_register_event_handler(on_console_event)) report_error("Error, failed to register signal handler.");
        if (morvel_build_values.cached) {
            // A complete unpack of an earlier start is used as it is.
            if (open_cached_directory()) {
                unpack(blob, blob_size);
                finish_cached_unpack();
            }
            // The directory this run uses may be another than the template's.
            env_set(MORVEL_ENV_UNPACK_DIRECTORY, g_run.unpack_directory);
            return launch_child();
        }
        g_run.hold = make_run_directory(g_run.unpack_directory);
        // From here on every way out removes the directory.
        g_run.unpack_started = true;
        set_exit_cleanup(cleanup_after_failure);
    } else {
        std::uint32_t parent_id = 0;
        const char16_t* named = env_get(MORVEL_ENV_PARENT);
        if (named != nullptr) parse_process_id(named, &parent_id);
        if (!platform_end_with_parent(parent_id)) report_error("Error, the launcher that started this process has ended.");
        const char16_t* used = morvel_build_values.cached ? env_get(MORVEL_ENV_UNPACK_DIRECTORY) : nullptr;
        if (used != nullptr) text_copy(g_run.unpack_directory, path_capacity, used);
        // Held while the application runs, so that the directory counts as
        // in use even where the parent is not the one that made it.
        g_run.hold = platform_hold_directory(g_run.unpack_directory);
    }

    unpack(blob, blob_size);

    if (g_run.role == launcher_role::parent) return launch_child();
    return run_application_module();
}
