#include "run_directory/cache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "paths/template.h"
#include "payload/format.h"
#include "platform/spread.h"
#include "run_directory/run_directory.h"

namespace {

void child_path(char16_t* out, const char16_t* directory, const char16_t* name, std::size_t name_length) {
    text_copy(out, path_capacity, directory);
    text_append_unit(out, path_capacity, u'\\');
    text_append_units(out, path_capacity, name, name_length);
}

// Whether every folder on the way to the file at path below the held
// directory is a folder, not a link. Each folder is looked at once while the
// names below it come one after another: checked holds the deepest folder
// known to be one (checked_length units of it; base_length: none yet), and
// every folder above it is known too.
bool folders_are_folders(const platform_directory_hold* hold, char16_t* path, std::size_t base_length,
                         char16_t* checked, std::size_t* checked_length) {
    std::size_t length = text_length(path);
    // The deepest known folder that the path goes through: the last
    // separator up to which it reads as checked does, where checked has one
    // too or ends.
    std::size_t known = base_length;
    for (std::size_t at = base_length + 1; at < length && at <= *checked_length; ++at) {
        if (path[at] == u'\\' && (at == *checked_length || checked[at] == u'\\')) known = at;
        if (at == *checked_length || checked[at] != path[at]) break;
    }
    *checked_length = known;
    for (std::size_t at = known + 1; at < length; ++at) {
        if (path[at] != u'\\') continue;
        path[at] = 0;
        std::uint64_t unused = 0;
        bool folder = platform_entry_below(hold, path, base_length, &unused) == platform_entry::directory;
        path[at] = u'\\';
        if (!folder) return false;
        std::memcpy(checked + *checked_length, path + *checked_length, (at - *checked_length) * sizeof(char16_t));
        *checked_length = at;
    }
    return true;
}

// A warm start looks at every file of the tree, and each look is a system
// call: the marker's file lines are checked in runs of this many, the runs
// spread over a few threads.
constexpr std::size_t lines_per_run = 64;

struct file_check {
    const platform_directory_hold* hold;
    const char16_t* directory;
    std::size_t base_length;
    const char16_t** runs;  // the first line of each run
    std::atomic<bool> failed;
};

// Whether the file that the line "<size> <name>" names is in the directory
// with that size, and nothing on the way to it is a link; *end is set to
// where the line ends.
bool listed_file_is_there(const file_check* check, const char16_t* line, const char16_t** end, char16_t* path,
                          char16_t* checked, std::size_t* checked_length) {
    std::uint64_t size = 0;
    while (*line >= u'0' && *line <= u'9') size = size * 10 + static_cast<std::uint64_t>(*line++ - u'0');
    if (*line++ != u' ') return false;
    const char16_t* name = line;
    while (*line != 0 && *line != u'\n') ++line;
    *end = line;
    std::size_t name_length = static_cast<std::size_t>(line - name);
    if (check->base_length + 1 + name_length >= path_capacity) return false;
    child_path(path, check->directory, name, name_length);
    for (std::size_t at = check->base_length + 1; path[at] != 0; ++at) {
        if (path[at] == u'/') path[at] = u'\\';
    }
    std::uint64_t found = 0;
    return folders_are_folders(check->hold, path, check->base_length, checked, checked_length) &&
           platform_entry_below(check->hold, path, check->base_length, &found) == platform_entry::file && found == size;
}

// One run of lines, on whichever thread takes it. A failure anywhere stops
// the others at their next line.
void check_run(void* context, std::size_t index) {
    auto* check = static_cast<file_check*>(context);
    char16_t path[path_capacity];
    char16_t checked[path_capacity];
    std::size_t checked_length = check->base_length;
    const char16_t* line = check->runs[index];
    for (std::size_t n = 0; n < lines_per_run; ++n) {
        if (check->failed.load(std::memory_order_relaxed)) return;
        const char16_t* end = line;
        if (!listed_file_is_there(check, line, &end, path, checked, &checked_length)) {
            check->failed.store(true, std::memory_order_relaxed);
            return;
        }
        // The text ends after a line, or after one last newline.
        if (*end == 0 || end[1] == 0) return;
        line = end + 1;
    }
}

// Whether every file the marker text lists is in directory with its size,
// and nothing on the way to it is a link. Lines after the first are
// "<size> <name>".
bool files_are_there(const platform_directory_hold* hold, const char16_t* directory, const char16_t* marker) {
    const char16_t* first = marker;
    while (*first != 0 && *first != u'\n') ++first;
    if (*first == 0 || first[1] == 0) return true;
    ++first;
    std::size_t lines = 1;
    for (const char16_t* unit = first; *unit != 0; ++unit) {
        if (*unit == u'\n' && unit[1] != 0) ++lines;
    }
    std::size_t run_count = (lines + lines_per_run - 1) / lines_per_run;
    auto** runs = static_cast<const char16_t**>(std::malloc(run_count * sizeof(const char16_t*)));
    if (runs == nullptr) return false;
    const char16_t* unit = first;
    for (std::size_t line = 0; line < lines; ++line) {
        if (line % lines_per_run == 0) runs[line / lines_per_run] = unit;
        while (*unit != 0 && *unit != u'\n') ++unit;
        ++unit;
    }
    file_check check = {hold, directory, text_length(directory), runs, {false}};
    platform_spread_work(run_count, platform_threads_for_files(lines), check_run, &check);
    std::free(runs);
    return !check.failed.load();
}

bool is_complete(const platform_directory_hold* hold, const char16_t* directory, const char16_t* marker) {
    std::size_t bytes = text_length(marker) * sizeof(char16_t);
    auto* buffer = static_cast<unsigned char*>(std::malloc(bytes + 1));
    if (buffer == nullptr) return false;
    static char16_t path[path_capacity];
    child_path(path, directory, cache_marker_name, text_length(cache_marker_name));
    bool same = platform_read_file_start(hold, path, text_length(directory), buffer, bytes) == bytes &&
                std::memcmp(buffer, marker, bytes) == 0;
    std::free(buffer);
    return same && files_are_there(hold, directory, marker);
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
    static name_token pattern[payload_name_capacity];
    std::size_t count = cached_component_pattern(values->unpack_template, pattern, payload_name_capacity, values);
    if (count == 0) {
        // Only this build's own leftovers, then.
        std::size_t cut = parent_length(cached->cache);
        const char16_t* own_name = cached->cache + cut + 1;
        for (const char16_t* unit = own_name; cut != 0 && *unit != 0 && count < payload_name_capacity; ++unit) {
            pattern[count++] = name_token{name_token_kind::unit, *unit};
        }
    }
    sweep_siblings(cached->cache, pattern, count);
}
