#include "run_directory/run_directory.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "paths/template.h"
#include "payload/format.h"

namespace {

constexpr const char16_t* sibling_marks[] = {deleting_mark, unpacking_mark, making_mark};
constexpr unsigned wait_step_ms = 10;
// Names with a random part that others' entries took, tried before giving up.
constexpr int name_attempts = 16;

// Milliseconds of the system clock, for the time limits.
std::uint64_t now_ms() { return platform_system_time() / 10000; }

void delete_with_retries(const char16_t* path) {
    platform_delete_tree(path);
    for (int attempt = 0; attempt < remove_retries; ++attempt) {
        if (!platform_is_directory(path)) break;
        platform_sleep_ms(remove_retry_interval_ms);
        platform_delete_tree(path);
    }
}

// A number nobody can tell in advance, different at every call.
std::uint32_t random_number() {
    static std::atomic<std::uint32_t> count{0};
    std::uint64_t mixed = platform_performance_counter() ^ (std::uint64_t{platform_process_id()} << 32) ^
                          (std::uint64_t{count++} * 0x9E3779B97F4A7C15ull) ^ platform_system_time();
    mixed ^= mixed >> 33;
    mixed *= 0xFF51AFD7ED558CCDull;
    mixed ^= mixed >> 33;
    return static_cast<std::uint32_t>(mixed);
}

// The path, then the mark, this process's id, a dash and a random number.
void marked_name(const char16_t* path, const char16_t* mark, char16_t* out, std::size_t capacity) {
    text_copy(out, capacity, path);
    text_append(out, capacity, mark);
    text_append_decimal(out, capacity, platform_process_id());
    text_append_unit(out, capacity, u'-');
    text_append_decimal(out, capacity, random_number());
}

bool all_digits(const char16_t* text, std::size_t length) {
    if (length == 0) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < u'0' || text[i] > u'9') return false;
    }
    return true;
}

// Whether mark stands in name at position at.
bool marked_at(const char16_t* name, std::size_t at, std::size_t length, const char16_t* mark) {
    std::size_t n = text_length(mark);
    if (at + n > length) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (name[at + i] != mark[i]) return false;
    }
    return true;
}

// Where the last mark of name[0, length) begins, when the name ends in one
// (a mark, digits, a dash, digits); text_not_found otherwise. which gets
// the mark.
std::size_t last_mark_at(const char16_t* name, std::size_t length, const char16_t** which) {
    for (std::size_t at = length; at-- > 0;) {
        if (name[at] != u'.') continue;
        for (const char16_t* mark : sibling_marks) {
            if (!marked_at(name, at, length, mark)) continue;
            const char16_t* rest = name + at + text_length(mark);
            std::size_t rest_length = length - at - text_length(mark);
            std::size_t dash = 0;
            while (dash < rest_length && rest[dash] != u'-') ++dash;
            if (dash < rest_length && all_digits(rest, dash) && all_digits(rest + dash + 1, rest_length - dash - 1)) {
                *which = mark;
                return at;
            }
        }
        return text_not_found;
    }
    return text_not_found;
}

// The process id after the last mark of a name that ends in one.
std::uint32_t marked_process_id(const char16_t* name, std::size_t at, const char16_t* mark) {
    std::uint64_t process_id = 0;
    for (const char16_t* unit = name + at + text_length(mark); *unit >= u'0' && *unit <= u'9'; ++unit) {
        process_id = process_id * 10 + static_cast<std::uint64_t>(*unit - u'0');
        if (process_id > 0xFFFFFFFFu) return 0;
    }
    return static_cast<std::uint32_t>(process_id);
}

// Whether the process of that id runs (or its id is in use again).
bool is_running(std::uint32_t process_id) {
    if (process_id == 0) return false;
    platform_process process = platform_open_process(process_id);
    if (process == nullptr) return false;
    platform_close_process(process);
    return true;
}

// Names what could not be made: the directory, or a folder on the way.
[[noreturn]] void report_unmakeable(const char16_t* directory, const char16_t* failed, std::uint32_t code) {
    if (failed[0] == 0 || text_equal(failed, directory))
        report_path_system_error("Error, couldn't create unpack directory '", directory, code);
    report_path_system_error("Error, couldn't create folder '", failed, code);
}

[[noreturn]] void report_not_made_here(const char16_t* directory) {
    report_path_error("Error, the unpack directory '", directory,
                      "' exists and was not made by this launcher; it is left as it is.\n");
}

void write_run_marker(const platform_directory_hold* hold, const char16_t* directory) {
    static char16_t path[path_capacity];
    text_copy(path, path_capacity, directory);
    text_append_unit(path, path_capacity, u'\\');
    text_append(path, path_capacity, run_marker_name);
    platform_file file = platform_create_file_below(hold, path, text_length(directory));
    bool written = file != nullptr &&
                   platform_write_file(file, run_marker_text, static_cast<std::uint32_t>(sizeof run_marker_text - 2));
    std::uint32_t code = platform_last_error();
    if (file != nullptr) platform_close_file(file);
    if (!written) report_path_system_error("Error, couldn't create unpack directory '", directory, code);
}

// Whether the file name in directory begins with the text's bytes.
bool begins_with(const char16_t* directory, const char16_t* name, const char16_t* text, std::size_t bytes) {
    static char16_t path[path_capacity];
    if (text_length(directory) + 1 + text_length(name) >= path_capacity) return false;
    text_copy(path, path_capacity, directory);
    text_append_unit(path, path_capacity, u'\\');
    text_append(path, path_capacity, name);
    unsigned char start[64];
    if (bytes > sizeof start) return false;
    std::size_t read = platform_read_file_start(nullptr, path, 0, start, bytes);
    return read != platform_read_failed && read >= bytes && std::memcmp(start, text, bytes) == 0;
}

// A directory on its way into place, made by this run: given up.
void discard(platform_directory_hold* hold, const char16_t* path) {
    platform_release_directory(hold);
    take_and_delete(path);
}

}  // namespace

std::size_t parent_length(const char16_t* directory) {
    std::size_t cut = text_last_separator(directory, text_length(directory));
    return cut == text_not_found ? 0 : cut;
}

bool carries_mark(const char16_t* path) {
    return begins_with(path, run_marker_name, run_marker_text, sizeof run_marker_text - 2) ||
           begins_with(path, cache_marker_name, payload_cache_marker_start, sizeof payload_cache_marker_start - 2);
}

platform_take_result take_and_delete(const char16_t* path) {
    char16_t tombstone[path_capacity];
    platform_take_result result = platform_take_result::name_in_use;
    for (int attempt = 0; attempt < name_attempts && result == platform_take_result::name_in_use; ++attempt) {
        marked_name(path, deleting_mark, tombstone, path_capacity);
        result = platform_take_directory(path, tombstone);
    }
    if (result == platform_take_result::taken) platform_delete_tree(tombstone);
    return result;
}

void prepare_folders_above(const char16_t* directory) {
    static char16_t parent[path_capacity];
    text_copy(parent, path_capacity, directory);
    text_truncate(parent, parent_length(directory));
    if (parent[0] == 0) return;
    static char16_t at[path_capacity];
    platform_chain_result chain = platform_prepare_folders(parent, at, path_capacity);
    if (chain == platform_chain_result::not_private) {
        report_path_error("Error, the folder '", at,
                          "' is not private to this user (another user owns it, or others may write to it); "
                          "the unpack directory is not made there.\n");
    }
    if (chain == platform_chain_result::failed) {
        std::uint32_t code = platform_last_error();
        platform_path_from_native(at);
        report_unmakeable(directory, at, code);
    }
}

platform_directory_hold* make_marked_sibling(const char16_t* path, const char16_t* mark, char16_t* out) {
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        marked_name(path, mark, out, path_capacity);
        platform_directory_result made = platform_directory_result::failed;
        platform_directory_hold* hold = platform_create_held_directory(out, true, &made);
        if (made == platform_directory_result::already_exists) continue;  // someone's entry: another name
        if (hold == nullptr) report_unmakeable(path, u"", platform_last_error());
        write_run_marker(hold, out);
        return hold;
    }
    report_unmakeable(path, u"", platform_last_error());
}

namespace {

// Something stands at the directory's name. An old run's directory under a
// reused process id is stale when nobody holds it (a start that is sweeping
// it renames it soon): it is taken away (or waited for a moment), to try
// again. Anything else ends the run; making, when given, is this run's own
// directory on its way, given up first.
void clear_the_way(const char16_t* directory, std::uint64_t deadline, platform_directory_hold* hold,
                   const char16_t* making) {
    auto give_up = [&]() {
        if (making != nullptr) discard(hold, making);
    };
    if (!carries_mark(directory)) {
        give_up();
        report_not_made_here(directory);
    }
    platform_take_result taken = take_and_delete(directory);
    if (taken == platform_take_result::not_ours) {
        give_up();
        report_not_made_here(directory);
    }
    if (taken == platform_take_result::failed || taken == platform_take_result::name_in_use) {
        std::uint32_t code = platform_last_error();
        give_up();
        report_path_system_error("Error, couldn't remove the old unpack directory '", directory, code);
    }
    if (taken == platform_take_result::held) {
        if (now_ms() > deadline) {
            give_up();
            report_path_error("Error, the unpack directory '", directory, "' is in use by another process.\n");
        }
        platform_sleep_ms(wait_step_ms);
    }
}

}  // namespace

platform_directory_hold* make_run_directory(const char16_t* directory) {
    prepare_folders_above(directory);
    std::uint64_t deadline = now_ms() + run_directory_wait_ms;
    if (!platform_hold_survives_rename) {
        for (;;) {
            platform_directory_result made = platform_directory_result::failed;
            platform_directory_hold* hold = platform_create_held_directory(directory, false, &made);
            if (hold != nullptr) {
                write_run_marker(hold, directory);
                return hold;
            }
            if (made == platform_directory_result::failed) report_unmakeable(directory, u"", platform_last_error());
            clear_the_way(directory, deadline, nullptr, nullptr);
        }
    }
    // Made under a name of its own and marked there: whatever stands at the
    // directory's name was either put there whole by a launcher, marked, or
    // is none of the launcher's.
    static char16_t making[path_capacity];
    platform_directory_hold* hold = make_marked_sibling(directory, making_mark, making);
    for (;;) {
        platform_move_result moved = platform_move_held_directory(hold, making, directory);
        if (moved == platform_move_result::moved) return hold;
        if (moved == platform_move_result::failed) {
            std::uint32_t code = platform_last_error();
            discard(hold, making);
            report_unmakeable(directory, u"", code);
        }
        clear_the_way(directory, deadline, hold, making);
    }
}

void remove_run_directory(const char16_t* directory, platform_directory_hold* hold) {
    platform_release_directory(hold);
    // The main thread and the event handler may both be here.
    char16_t tombstone[path_capacity];
    marked_name(directory, deleting_mark, tombstone, path_capacity);
    platform_take_result taken = platform_take_directory(directory, tombstone);
    // A sweeping start's hold is over at once, and it has then taken the
    // directory away itself.
    std::uint64_t deadline = now_ms() + held_recheck_ms;
    while ((taken == platform_take_result::held || taken == platform_take_result::name_in_use) &&
           now_ms() <= deadline) {
        if (taken == platform_take_result::held) platform_sleep_ms(1);
        marked_name(directory, deleting_mark, tombstone, path_capacity);
        taken = platform_take_directory(directory, tombstone);
    }
    switch (taken) {
        case platform_take_result::taken: delete_with_retries(tombstone); break;
        case platform_take_result::failed:
            // Not movable as a whole (on Windows, while a file in it is in
            // use): removed where it is.
            delete_with_retries(directory);
            break;
        case platform_take_result::held:  // a start from within the application still uses it
        case platform_take_result::gone:
        case platform_take_result::not_ours:
        case platform_take_result::name_in_use: break;
    }
}

void sweep_stale_directories(const char16_t* directory, const build_values* values) {
    static name_token pattern[payload_name_capacity];
    std::size_t count = last_component_pattern(values->unpack_template, pattern, payload_name_capacity, values);
    if (count == 0) return;
    sweep_siblings(directory, pattern, count);
}

std::size_t unmarked_length(const char16_t* name) {
    std::size_t length = text_length(name);
    const char16_t* mark = nullptr;
    for (std::size_t at = last_mark_at(name, length, &mark); at != text_not_found;
         at = last_mark_at(name, length, &mark)) {
        length = at;
    }
    return length;
}

bool is_sweep_candidate(const name_token* pattern, std::size_t count, const char16_t* name) {
    return name_matches(pattern, count, name, unmarked_length(name));
}

void sweep_siblings(const char16_t* directory, const name_token* pattern, std::size_t count) {
    std::size_t cut = parent_length(directory);
    if (cut == 0) return;
    const char16_t* own_name = directory + cut + 1;
    // A template whose last component did not make the last component of the
    // path (a value with a separator) sweeps nothing.
    if (!name_matches(pattern, count, own_name, text_length(own_name))) return;

    static char16_t parent[path_capacity];
    text_copy(parent, path_capacity, directory);
    text_truncate(parent, cut);
    platform_listing* listing = platform_open_listing(parent);
    if (listing == nullptr) return;
    std::uint64_t deadline = now_ms() + sweep_budget_ms;
    static char16_t name[payload_name_capacity];
    static char16_t candidate[path_capacity];
    while (platform_next_name(listing, name, payload_name_capacity)) {
        if (now_ms() > deadline) break;
        if (text_equal(name, own_name) || !is_sweep_candidate(pattern, count, name)) continue;
        if (text_length(parent) + 1 + text_length(name) + 64 >= path_capacity) continue;
        text_copy(candidate, path_capacity, parent);
        text_append_unit(candidate, path_capacity, u'\\');
        text_append(candidate, path_capacity, name);
        const char16_t* mark = nullptr;
        std::size_t at = last_mark_at(name, text_length(name), &mark);
        if (at == text_not_found) {
            // A plain match counts only with the launcher's mark: an
            // application's or a user's own folder of that shape is never
            // touched.
            if (!carries_mark(candidate)) continue;
        } else if (mark != deleting_mark && is_running(marked_process_id(name, at, mark))) {
            // A start that still runs is unpacking into it or moving it into
            // place; on Windows its hold gives way for a moment to the move.
            continue;
        }
        take_and_delete(candidate);
    }
    platform_close_listing(listing);
}
