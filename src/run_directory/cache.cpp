#include "run_directory/cache.h"

#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "paths/template.h"
#include "payload/format.h"
#include "run_directory/run_directory.h"

namespace {

void child_path(char16_t* out, const char16_t* directory, const char16_t* name, std::size_t name_length) {
    text_copy(out, path_capacity, directory);
    text_append_unit(out, path_capacity, u'\\');
    text_append_units(out, path_capacity, name, name_length);
}

// Whether every folder on the way to the file at path below the held
// directory is a folder, not a link. Each level is looked at once while the
// names that share it come one after another: checked holds the deepest
// folder known to be one (checked_length units of it, base_length at first).
bool folders_are_folders(const platform_directory_hold* hold, char16_t* path, std::size_t base_length,
                         char16_t* checked, std::size_t* checked_length) {
    if (*checked_length > text_length(path) || path[*checked_length] != u'\\' ||
        std::memcmp(checked, path, *checked_length * sizeof(char16_t)) != 0) {
        *checked_length = base_length;
    }
    std::size_t length = text_length(path);
    for (std::size_t at = *checked_length + 1; at < length; ++at) {
        if (path[at] != u'\\') continue;
        path[at] = 0;
        std::uint64_t unused = 0;
        bool folder = platform_entry_below(hold, path, base_length, &unused) == platform_entry::directory;
        path[at] = u'\\';
        if (!folder) return false;
        *checked_length = at;
    }
    std::memcpy(checked, path, *checked_length * sizeof(char16_t));
    return true;
}

// Whether every file the marker text lists is in directory with its size,
// and nothing on the way to it is a link. Lines after the first are
// "<size> <name>".
bool files_are_there(const platform_directory_hold* hold, const char16_t* directory, const char16_t* marker) {
    static char16_t path[path_capacity];
    static char16_t checked[path_capacity];
    std::size_t base_length = text_length(directory);
    std::size_t checked_length = base_length;
    const char16_t* line = marker;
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
        if (base_length + 1 + name_length >= path_capacity) return false;
        child_path(path, directory, name, name_length);
        for (std::size_t at = base_length + 1; path[at] != 0; ++at) {
            if (path[at] == u'/') path[at] = u'\\';
        }
        std::uint64_t found = 0;
        if (!folders_are_folders(hold, path, base_length, checked, &checked_length) ||
            platform_entry_below(hold, path, base_length, &found) != platform_entry::file || found != size) {
            return false;
        }
    }
    return *line == 0;
}

bool is_complete(const platform_directory_hold* hold, const char16_t* directory, const char16_t* marker) {
    std::size_t bytes = text_length(marker) * sizeof(char16_t);
    // Kept for the process, as large as the longest marker asked about: a
    // launcher has one, a test may try several.
    static unsigned char* buffer = nullptr;
    static std::size_t buffer_bytes = 0;
    if (buffer == nullptr || buffer_bytes < bytes) {
        std::free(buffer);
        buffer = static_cast<unsigned char*>(std::malloc(bytes + 1));
        buffer_bytes = buffer == nullptr ? 0 : bytes;
    }
    if (buffer == nullptr) return false;
    static char16_t path[path_capacity];
    child_path(path, directory, cache_marker_name, text_length(cache_marker_name));
    if (platform_read_file_start(hold, path, text_length(directory), buffer, bytes) != bytes) return false;
    return std::memcmp(buffer, marker, bytes) == 0 && files_are_there(hold, directory, marker);
}

// Held first, then checked: a held directory cannot be taken away or
// replaced while this run uses it.
platform_directory_hold* hold_if_complete(const char16_t* directory, const char16_t* marker) {
    platform_directory_hold* hold = platform_hold_directory(directory);
    if (hold == nullptr) return nullptr;
    if (is_complete(hold, directory, marker)) return hold;
    platform_release_directory(hold);
    return nullptr;
}

// From here on the run uses the cached directory, which no way out removes.
void use_cache(const cached_unpack* cached, held_directory* directory, stop_flags* flags) {
    flags->unpack_started = false;
    text_copy(directory->path, path_capacity, cached->cache);
}

void write_marker(const cached_unpack* cached, const char16_t* text, const platform_directory_hold* hold,
                  stop_flags* flags) {
    static char16_t path[path_capacity];
    child_path(path, cached->own, cache_marker_name, text_length(cache_marker_name));
    platform_file file = platform_create_file_below(hold, path, text_length(cached->own));
    bool written = file != nullptr &&
                   platform_write_file(file, text, static_cast<std::uint32_t>(text_length(text) * sizeof(char16_t)));
    std::uint32_t code = platform_last_error();
    if (file != nullptr) platform_close_file(file);
    if (written) return;
    // An event handler removing the unpack meanwhile is no failure of its own.
    if (flags->shutting_down) stop_main_thread_for_shutdown(flags);
    report_path_system_error("Error, couldn't write the unpack's marker '", path, code);
}

// Something the launcher did not make stands at the cache's place: it is
// left alone, and the user is told why every start unpacks again.
void note_foreign_cache(const char16_t* cache) {
    report_text_failure("Warning, the cache directory '", platform_native_path(cache),
                        "' exists and was not made by this launcher; it is left as it is, and this start runs from "
                        "a private unpack.\n");
}

}  // namespace

bool open_cached_directory(cached_unpack* cached, held_directory* directory, stop_flags* flags,
                           const build_values* values) {
    text_copy(cached->cache, path_capacity, directory->path);
    prepare_folders_above(cached->cache);
    if (platform_directory_hold* hold = hold_if_complete(cached->cache, values->cache_marker)) {
        directory->hold = hold;
        flags->unpack_writing = false;
        return false;
    }
    // Missing, damaged, or none of the launcher's. A damaged one that a live
    // run still holds stays until that run ends; a later start replaces it.
    std::uint64_t unused = 0;
    cached->this_run_only = false;
    if (platform_entry_below(nullptr, cached->cache, 0, &unused) != platform_entry::none) {
        platform_take_result taken = carries_mark(cached->cache) ? take_and_delete(cached->cache)
                                                                 : platform_take_result::not_ours;
        if (taken == platform_take_result::not_ours) note_foreign_cache(cached->cache);
        cached->this_run_only = taken != platform_take_result::taken && taken != platform_take_result::gone;
    }
    directory->hold = make_marked_sibling(cached->cache, unpacking_mark, cached->own);
    text_copy(directory->path, path_capacity, cached->own);
    flags->unpack_started = true;
    return true;
}

void finish_cached_unpack(cached_unpack* cached, held_directory* directory, stop_flags* flags,
                          const build_values* values) {
    if (flags->shutting_down) stop_main_thread_for_shutdown(flags);
    platform_directory_hold* hold = directory->hold;
    write_marker(cached, values->cache_marker, hold, flags);
    if (cached->this_run_only) return;
    // No hold left: an event handler is removing the unpack.
    if (flags->shutting_down || hold == nullptr) stop_main_thread_for_shutdown(flags);
    if (platform_move_held_directory(hold, cached->own, cached->cache) == platform_move_result::moved) {
        use_cache(cached, directory, flags);
        return;
    }
    // Another start's unpack got there first.
    platform_directory_hold* winner = hold_if_complete(cached->cache, values->cache_marker);
    if (winner == nullptr) return;
    platform_directory_hold* own = directory->hold.exchange(winner);
    use_cache(cached, directory, flags);
    remove_run_directory(cached->own, own);
}

void sweep_old_versions(const cached_unpack* cached, const build_values* values) {
    static name_token pattern[record_name_capacity];
    std::size_t count = cached_component_pattern(values->unpack_template, pattern, record_name_capacity, values);
    if (count == 0) {
        // Only this build's own leftovers, then.
        std::size_t cut = parent_length(cached->cache);
        const char16_t* own_name = cached->cache + cut + 1;
        for (const char16_t* unit = own_name; cut != 0 && *unit != 0 && count < record_name_capacity; ++unit) {
            pattern[count++] = name_token{name_token_kind::unit, *unit};
        }
    }
    sweep_siblings(cached->cache, pattern, count);
}
