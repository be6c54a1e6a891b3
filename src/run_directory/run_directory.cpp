#include "run_directory/run_directory.h"

#include <atomic>
#include <cstdint>

#include "common/report.h"
#include "common/text.h"
#include "paths/template.h"
#include "payload/unpack.h"

namespace {

// A directory on its way out, and a cached build's unpack on its way in:
// both are swept once nobody holds them.
constexpr const char16_t* sibling_marks[] = {u".deleting-", unpacking_mark};
constexpr unsigned wait_step_ms = 10;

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

// The path, then the mark, this process's id, a dash and a count unique
// within the process.
void marked_name(const char16_t* path, const char16_t* mark, char16_t* out, std::size_t capacity) {
    static std::atomic<std::uint32_t> count{0};
    text_copy(out, capacity, path);
    text_append(out, capacity, mark);
    text_append_decimal(out, capacity, platform_process_id());
    text_append_unit(out, capacity, u'-');
    text_append_decimal(out, capacity, count++);
}

bool all_digits(const char16_t* text, std::size_t length) {
    if (length == 0) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < u'0' || text[i] > u'9') return false;
    }
    return true;
}

// Names what could not be made: the highest folder on the way that cannot
// be made, or the directory itself.
[[noreturn]] void report_unmakeable(const char16_t* directory, std::uint32_t code) {
    static char16_t folder[path_capacity];
    text_copy(folder, path_capacity, directory);
    for (;;) {
        std::size_t cut = parent_length(folder);
        if (cut == 0) break;
        folder[cut] = 0;
        if (platform_create_directory(folder) != platform_directory_result::failed) {
            folder[cut] = u'\\';
            break;
        }
        code = platform_last_error();
    }
    if (text_equal(folder, directory))
        report_path_system_error("Error, couldn't create unpack directory '", directory, code);
    report_path_system_error("Error, couldn't create folder '", folder, code);
}

}  // namespace

std::size_t parent_length(const char16_t* directory) {
    std::size_t cut = text_last_backslash(directory, text_length(directory));
    return cut == text_not_found ? 0 : cut;
}

platform_take_result take_and_delete(const char16_t* path) {
    char16_t tombstone[path_capacity];
    tombstone_name(path, tombstone, path_capacity);
    platform_take_result result = platform_take_directory(path, tombstone);
    if (result == platform_take_result::taken) platform_delete_tree(tombstone);
    return result;
}

void refuse_unprivate_folders(const char16_t* directory) {
    static char16_t parent[path_capacity];
    text_copy(parent, path_capacity, directory);
    text_truncate(parent, parent_length(directory));

    static char16_t offender[path_capacity];
    if (parent[0] != 0 && !platform_folder_chain_is_private(parent, offender, path_capacity)) {
        report_path_error("Error, the folder '", offender,
                          "' is not private to this user (another user owns it, or others may write to it); "
                          "the unpack directory is not made there.\n");
    }
}

void unpacking_name(const char16_t* path, char16_t* out, std::size_t capacity) {
    marked_name(path, sibling_marks[1], out, capacity);
}

void tombstone_name(const char16_t* path, char16_t* out, std::size_t capacity) {
    marked_name(path, sibling_marks[0], out, capacity);
}

namespace {

// Whether mark stands in name at position at.
bool marked_at(const char16_t* name, std::size_t at, std::size_t length, const char16_t* mark) {
    std::size_t n = text_length(mark);
    if (at + n > length) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (name[at + i] != mark[i]) return false;
    }
    return true;
}

}  // namespace

std::size_t last_mark(const char16_t* name, const char16_t* mark) {
    std::size_t length = text_length(name);
    for (std::size_t at = length; at-- > 0;) {
        if (marked_at(name, at, length, mark)) return at;
    }
    return text_not_found;
}

bool is_sweep_candidate(const name_token* pattern, std::size_t count, const char16_t* name) {
    std::size_t length = text_length(name);
    if (name_matches(pattern, count, name, length)) return true;
    // <match>.deleting-<digits>-<digits> or <match>.unpacking-<digits>-<digits>:
    // the last mark in the name.
    for (std::size_t at = length; at-- > 0;) {
        if (name[at] != u'.') continue;
        std::size_t mark_length = 0;
        for (const char16_t* mark : sibling_marks) {
            if (marked_at(name, at, length, mark)) mark_length = text_length(mark);
        }
        if (mark_length == 0) continue;
        const char16_t* rest = name + at + mark_length;
        std::size_t rest_length = length - at - mark_length;
        std::size_t dash = 0;
        while (dash < rest_length && rest[dash] != u'-') ++dash;
        return dash < rest_length && all_digits(rest, dash) && all_digits(rest + dash + 1, rest_length - dash - 1) &&
               name_matches(pattern, count, name, at);
    }
    return false;
}

platform_directory_hold* make_run_directory(const char16_t* directory) {
    refuse_unprivate_folders(directory);
    // The unpack's own climb, with a memo of its own: the folders above are
    // made once, before anything else.
    static unpack_state folders;
    make_containing_directories(&folders, directory);

    std::uint64_t deadline = now_ms() + run_directory_wait_ms;
    for (;;) {
        platform_directory_result made = platform_create_private_directory(directory);
        if (made == platform_directory_result::failed) report_unmakeable(directory, platform_last_error());
        if (made == platform_directory_result::created) {
            platform_directory_hold* hold = platform_hold_directory(directory);
            if (hold != nullptr) return hold;
            // Taken away before it could be held: made again below.
        } else {
            // An old run's directory under a reused process id, stale when
            // nobody holds it; a start that is sweeping it renames it soon.
            platform_take_result taken = take_and_delete(directory);
            if (taken == platform_take_result::failed) {
                report_path_system_error("Error, couldn't remove the old unpack directory '", directory,
                                         platform_last_error());
            }
            if (taken != platform_take_result::held) continue;
        }
        if (now_ms() > deadline) {
            report_path_error("Error, the unpack directory '", directory, "' is in use by another process.\n");
        }
        platform_sleep_ms(wait_step_ms);
    }
}

void remove_run_directory(const char16_t* directory, platform_directory_hold* hold) {
    platform_release_directory(hold);
    // The main thread and the event handler may both be here.
    char16_t tombstone[path_capacity];
    tombstone_name(directory, tombstone, path_capacity);
    platform_take_result taken = platform_take_directory(directory, tombstone);
    // A sweeping start's hold is over at once, and it has then taken the
    // directory away itself.
    std::uint64_t deadline = now_ms() + held_recheck_ms;
    while (taken == platform_take_result::held && now_ms() <= deadline) {
        platform_sleep_ms(1);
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
        case platform_take_result::gone: break;
    }
}

void sweep_stale_directories(const char16_t* directory, const char16_t* template_text) {
    static name_token pattern[record_name_capacity];
    std::size_t count = last_component_pattern(template_text, pattern, record_name_capacity);
    if (count == 0) return;
    sweep_siblings(directory, pattern, count, nullptr);
}

void sweep_siblings(const char16_t* directory, const name_token* pattern, std::size_t count,
                    bool (*spare)(const char16_t* candidate, bool matches)) {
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
    static char16_t name[record_name_capacity];
    static char16_t candidate[path_capacity];
    while (platform_next_name(listing, name, record_name_capacity)) {
        if (now_ms() > deadline) break;
        if (text_equal(name, own_name) || !is_sweep_candidate(pattern, count, name)) continue;
        if (text_length(parent) + 1 + text_length(name) + 64 >= path_capacity) continue;
        text_copy(candidate, path_capacity, parent);
        text_append_unit(candidate, path_capacity, u'\\');
        text_append(candidate, path_capacity, name);
        if (spare != nullptr && spare(candidate, name_matches(pattern, count, name, text_length(name)))) continue;
        take_and_delete(candidate);
    }
    platform_close_listing(listing);
}
