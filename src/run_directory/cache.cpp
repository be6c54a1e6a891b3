#include "run_directory/cache.h"

#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "paths/build_values.h"
#include "paths/template.h"
#include "payload/format.h"
#include "run_directory/run_directory.h"

namespace {

constexpr const char16_t (&marker_magic)[sizeof payload_cache_marker_start / sizeof(char16_t)] =
    payload_cache_marker_start;
constexpr std::size_t marker_magic_bytes = sizeof marker_magic - sizeof marker_magic[0];

void child_path(char16_t* out, const char16_t* directory, const char16_t* name, std::size_t name_length) {
    text_copy(out, path_capacity, directory);
    text_append_unit(out, path_capacity, u'\\');
    text_append_units(out, path_capacity, name, name_length);
}

// Whether every file the marker text lists is in directory with its size.
// Lines after the first are "<size> <name>".
bool files_are_there(const char16_t* directory) {
    static char16_t path[path_capacity];
    const char16_t* line = morvel_build_values.cache_marker;
    while (*line != 0 && *line != u'\n') ++line;
    while (*line == u'\n') {
        ++line;
        if (*line == 0) return true;
        std::uint64_t size = 0;
        while (*line >= u'0' && *line <= u'9') size = size * 10 + static_cast<std::uint64_t>(*line++ - u'0');
        if (*line++ != u' ') return false;
        const char16_t* name = line;
        while (*line != 0 && *line != u'\n') ++line;
        std::size_t name_length = static_cast<std::size_t>(line - name);
        if (text_length(directory) + 1 + name_length >= path_capacity) return false;
        child_path(path, directory, name, name_length);
        std::uint64_t found = 0;
        if (!platform_file_size(path, &found) || found != size) return false;
    }
    return *line == 0;
}

bool is_complete(const char16_t* directory) {
    std::size_t bytes = text_length(morvel_build_values.cache_marker) * sizeof(char16_t);
    static unsigned char* buffer = nullptr;
    if (buffer == nullptr) buffer = static_cast<unsigned char*>(std::malloc(bytes + 1));
    if (buffer == nullptr) return false;
    static char16_t path[path_capacity];
    child_path(path, directory, cache_marker_name, text_length(cache_marker_name));
    if (platform_read_file_start(path, buffer, bytes) != bytes) return false;
    return std::memcmp(buffer, morvel_build_values.cache_marker, bytes) == 0 && files_are_there(directory);
}

// Held first, then checked: a held directory cannot be taken away or
// replaced while this run uses it.
platform_directory_hold* hold_if_complete(const char16_t* directory) {
    platform_directory_hold* hold = platform_hold_directory(directory);
    if (hold == nullptr) return nullptr;
    if (is_complete(directory)) return hold;
    platform_release_directory(hold);
    return nullptr;
}

// From here on the run uses the cached directory, which no way out removes.
void use_cache(const cached_unpack* cached, held_directory* directory, stop_flags* flags) {
    flags->unpack_started = false;
    text_copy(directory->path, path_capacity, cached->cache);
}

void write_marker(const cached_unpack* cached, stop_flags* flags) {
    static char16_t path[path_capacity];
    child_path(path, cached->own, cache_marker_name, text_length(cache_marker_name));
    const char16_t* text = morvel_build_values.cache_marker;
    platform_file file = platform_create_file(path);
    bool written = file != nullptr &&
                   platform_write_file(file, text, static_cast<std::uint32_t>(text_length(text) * sizeof(char16_t)));
    std::uint32_t code = platform_last_error();
    if (file != nullptr) platform_close_file(file);
    if (written) return;
    // An event handler removing the unpack meanwhile is no failure of its own.
    if (flags->shutting_down) stop_main_thread_for_shutdown(flags);
    report_path_system_error("Error, couldn't write the unpack's marker '", path, code);
}

bool has_marker(const char16_t* directory) {
    static char16_t path[path_capacity];
    if (text_length(directory) + 1 + text_length(cache_marker_name) >= path_capacity) return false;
    child_path(path, directory, cache_marker_name, text_length(cache_marker_name));
    unsigned char start[marker_magic_bytes];
    std::size_t read = platform_read_file_start(path, start, marker_magic_bytes);
    return read != platform_read_failed && read >= marker_magic_bytes &&
           std::memcmp(start, marker_magic, marker_magic_bytes) == 0;
}

// Whether the process of that id runs (or its id is in use again).
bool is_running(std::uint32_t process_id) {
    platform_process process = platform_open_process(process_id);
    if (process == nullptr) return false;
    platform_close_process(process);
    return true;
}

bool spared(const char16_t* candidate, bool matches) {
    // Another version counts only with the launcher's marker: an
    // application's own folder of that shape is never touched.
    if (matches) return !has_marker(candidate);
    // A private unpack whose start still runs: on Windows its hold gives way
    // for a moment when it moves into place.
    std::size_t at = last_mark(candidate, unpacking_mark);
    if (at == text_not_found) return false;
    std::uint64_t process_id = 0;
    for (const char16_t* unit = candidate + at + text_length(unpacking_mark); *unit >= u'0' && *unit <= u'9'; ++unit) {
        process_id = process_id * 10 + static_cast<std::uint64_t>(*unit - u'0');
        if (process_id > 0xFFFFFFFFu) return false;
    }
    return is_running(static_cast<std::uint32_t>(process_id));
}

}  // namespace

bool open_cached_directory(cached_unpack* cached, held_directory* directory, stop_flags* flags) {
    text_copy(cached->cache, path_capacity, directory->path);
    refuse_unprivate_folders(cached->cache);
    if (platform_directory_hold* hold = hold_if_complete(cached->cache)) {
        directory->hold = hold;
        flags->unpack_writing = false;
        return false;
    }
    // Missing or damaged. A damaged one that a live run still holds stays
    // until that run ends; a later start replaces it.
    platform_take_result taken = take_and_delete(cached->cache);
    cached->this_run_only = taken == platform_take_result::held || taken == platform_take_result::failed;
    unpacking_name(cached->cache, cached->own, path_capacity);
    directory->hold = make_run_directory(cached->own);
    text_copy(directory->path, path_capacity, cached->own);
    flags->unpack_started = true;
    return true;
}

void finish_cached_unpack(cached_unpack* cached, held_directory* directory, stop_flags* flags) {
    if (flags->shutting_down) stop_main_thread_for_shutdown(flags);
    write_marker(cached, flags);
    if (cached->this_run_only) return;
    platform_directory_hold* hold = directory->hold;
    // No hold left: an event handler is removing the unpack.
    if (flags->shutting_down || hold == nullptr) stop_main_thread_for_shutdown(flags);
    if (platform_move_held_directory(hold, cached->own, cached->cache) == platform_move_result::moved) {
        use_cache(cached, directory, flags);
        return;
    }
    // Another start's unpack got there first.
    platform_directory_hold* winner = hold_if_complete(cached->cache);
    if (winner == nullptr) return;
    platform_directory_hold* own = directory->hold.exchange(winner);
    use_cache(cached, directory, flags);
    remove_run_directory(cached->own, own);
}

void sweep_old_versions(const cached_unpack* cached) {
    static name_token pattern[record_name_capacity];
    std::size_t count = cached_component_pattern(morvel_build_values.unpack_template, pattern, record_name_capacity);
    if (count == 0) {
        // Only this build's own leftovers, then.
        std::size_t cut = parent_length(cached->cache);
        const char16_t* own_name = cached->cache + cut + 1;
        for (const char16_t* unit = own_name; cut != 0 && *unit != 0 && count < record_name_capacity; ++unit) {
            pattern[count++] = name_token{name_token_kind::unit, *unit};
        }
    }
    sweep_siblings(cached->cache, pattern, count, spared);
}
