#include "launcher/run.h"

#include "child/cleanup.h"
#include "child/launch.h"
#include "child/role.h"
#include "common/report.h"
#include "launcher/run_state.h"
#include "paths/build_values.h"
#include "paths/environment.h"
#include "paths/template.h"
#include "payload/reader.h"
#include "payload/unpack.h"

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

    if (g_run.role == launcher_role::parent && !platform_register_event_handler(on_console_event)) {
        report_error("Error, failed to register signal handler.");
    }

    // Both live as long as the process: the child hands over to the
    // application with its reader still open.
    static payload_reader reader;
    static unpack_state unpacking;
    payload_open(&reader, blob, blob_size);
    unpack_archive(&reader, &unpacking, g_run.role);

    if (g_run.role == launcher_role::parent) return launch_child();
    return run_application_module();
}
