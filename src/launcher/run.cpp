#include "launcher/run.h"

#include <new>

#include "child/launch.h"
#include "child/role.h"
#include "cleanup/cleanup.h"
#include "common/report.h"
#include "common/text.h"
#include "launcher/events.h"
#include "launcher/run_state.h"
#include "module/module.h"
#include "paths/environment.h"
#include "paths/template.h"
#include "payload/reader.h"
#include "payload/unpack.h"
#include "run_directory/cache.h"
#include "run_directory/run_directory.h"

namespace {

// A first start still unpacking after this long shows that it is starting;
// its window stays at most the bound once the application has started.
constexpr std::uint32_t progress_delay_ms = 500;
constexpr std::uint32_t progress_bound_ms = 10000;

// Console programs (command-line tools) show none, nor builds made without,
// nor a start that asks for none.
void begin_start_progress(run_state* run) {
    const build_values* values = &run->values;
    if (values->no_progress || values->console) return;
    if (env_get(MORVEL_ENV_NO_PROGRESS) != nullptr) return;
    platform_progress_setup setup = {values->product,   &run->bytes_written, values->unpacked_bytes,
                                     progress_delay_ms, progress_bound_ms,   values->splash};
    run->progress = platform_begin_progress(&setup);
}

// Gives back the application module's path.
const char16_t* unpack(run_state* run, const unsigned char* blob, std::uint64_t blob_size) {
    // Both live as long as the process: the child hands over to the
    // application with its reader still open.
    static payload_reader reader;
    static unpack_state unpacking;
    set_termination_reason("couldn't unpack attached data (a name or path in it is too long)");
    unpacking.base = run->directory.hold.load();
    if (run->role == launcher_role::parent) {
        unpacking.bytes_written = &run->bytes_written;
        begin_start_progress(run);
    }
    payload_open(&reader, blob, blob_size);
    const char16_t* module_path = unpack_archive(&reader, &unpacking, run->role, run->directory.path, &run->flags);
    set_termination_reason(nullptr);
    platform_progress_unpacked(run->progress);
    return module_path;
}

// The parent's last part: the child runs while the parent sweeps what
// earlier runs left, then the parent cleans up and ends with its status.
int run_child(run_state* run, const cached_unpack* cached) {
    // The child takes the directory from here instead of expanding the
    // template again: the same path, without the shell folder lookups that
    // make a process's first start slow under Wine.
    env_set(MORVEL_ENV_UNPACK_DIRECTORY, platform_native_path(run->directory.path));
    child_command command = prepare_child_command(platform_argument_count(), platform_argument_vector());
    platform_process child = start_child(&command, &run->child, &run->flags);
    platform_progress_child_started(run->progress, child);
    platform_watch_session_end();

    // The parent is idle now, and the application starts meanwhile.
    sweep_stale_directories(run->directory.path, &run->values);
    if (cached != nullptr) sweep_old_versions(cached, &run->values);

    std::uint32_t status = wait_for_child(child, &run->child, &run->flags);
    platform_end_progress(run->progress);
    run->progress = nullptr;
    cleanup_unpack(&run->directory, &run->child, &run->flags);
    if (run->flags.shutting_down) stop_main_thread_for_shutdown(&run->flags);
    return static_cast<int>(status);
}

}  // namespace

int run_launcher(const unsigned char* blob, std::uint64_t blob_size, const build_values* values) {
    // The one run of this process, in static storage like the launcher's
    // other large buffers and as long-lived as the process: the event handler
    // may act on it until the process ends. Only this sequence names it; the
    // stages get the parts they need. Made here, in zeroed storage: a static
    // object with initial values would be carried in the executable's image
    // whole (its paths make it 24 KiB).
    alignas(run_state) static unsigned char storage[sizeof(run_state)];
    run_state* run = new (storage) run_state();
    run->values = *values;
    platform_drop_current_directory_from_library_search();

    run->role = decide_role();

    if (run->role == launcher_role::parent) {
        // Shared values from an enclosing run must never be reused.
        env_unset(MORVEL_ENV_START);
        env_unset(MORVEL_ENV_TIME_US);
        env_unset(MORVEL_ENV_RANDOM);
        env_unset(MORVEL_ENV_UNPACK_DIRECTORY);
        char16_t own_id[16] = {};
        text_append_decimal(own_id, sizeof own_id / sizeof own_id[0], platform_process_id());
        env_set(MORVEL_ENV_PARENT, own_id);
    }

    // A child uses the directory its parent chose, the parent's expansion of
    // the same template with the same shared values.
    const char16_t* chosen = run->role == launcher_role::child ? env_get(MORVEL_ENV_UNPACK_DIRECTORY) : nullptr;
    if (chosen != nullptr && text_length(chosen) < path_capacity) {
        text_copy(run->directory.path, path_capacity, chosen);
        platform_path_from_native(run->directory.path);
    } else {
        const char16_t* unpack_template = run->values.unpack_template;
        if (!expand_target_template(run->directory.path, unpack_template, path_capacity, &run->values)) {
            report_unexpandable_template(unpack_template);
        }
    }

    if (run->role == launcher_role::parent) {
        answer_events_for(run);
        if (!platform_register_event_handler(on_console_event))
            report_error("Error, failed to register signal handler.");
        if (run->values.cached) {
            // A complete unpack of an earlier start is used as it is.
            if (open_cached_directory(&run->cached, &run->directory, &run->flags, &run->values)) {
                // From here on every way out removes the private unpack.
                set_exit_cleanup(cleanup_after_failure);
                run->module_path = unpack(run, blob, blob_size);
                finish_cached_unpack(&run->cached, &run->directory, &run->flags, &run->values);
            }
            // A splash shows on every start, a warm one too.
            if (run->progress == nullptr && run->values.splash) begin_start_progress(run);
            // The directory this run uses may be another than the template's:
            // run_child hands it to the child.
            return run_child(run, &run->cached);
        }
        run->directory.hold = make_run_directory(run->directory.path);
        // From here on every way out removes the directory.
        run->flags.unpack_started = true;
        set_exit_cleanup(cleanup_after_failure);
    } else {
        std::uint32_t parent_id = 0;
        const char16_t* named = env_get(MORVEL_ENV_PARENT);
        if (named != nullptr) parse_process_id(named, &parent_id);
        if (!platform_end_with_parent(parent_id))
            report_error("Error, the launcher that started this process has ended.");
        // Held while the application runs, so that the directory counts as
        // in use even where the parent is not the one that made it.
        run->directory.hold = platform_hold_directory(run->directory.path);
    }

    run->module_path = unpack(run, blob, blob_size);

    if (run->role == launcher_role::parent) return run_child(run, nullptr);
    return run_application_module(run->module_path, run->directory.path);
}
