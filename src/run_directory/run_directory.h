// The run directory's life: made private and held by the parent before it
// unpacks, held by the child while the application runs, removed at the end
// unless another process still holds it, and stale ones of earlier runs
// swept by a later start.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/text.h"
#include "platform/platform.h"

struct name_token;

// A directory the run works in, and this process's hold on it. The hold is
// taken by whoever releases it: the run at its end, or the event handler.
struct held_directory {
    char16_t path[path_capacity] = {};
    std::atomic<platform_directory_hold*> hold{nullptr};
};

// How long a start waits for its directory while another start is sweeping
// it, and how long a sweep may take.
inline constexpr unsigned run_directory_wait_ms = 2000;
inline constexpr unsigned sweep_budget_ms = 2000;

inline constexpr int remove_retries = 20;
inline constexpr unsigned remove_retry_interval_ms = 100;
// A start that sweeps holds a stale-looking directory for a moment while it
// takes it; one from within the application holds it while it runs. A hold
// that outlasts this is taken for the second.
inline constexpr unsigned held_recheck_ms = 50;

// Makes directory as this run's own: refuses a folder on the way that is not
// private to the user, makes the missing folders above it, removes an old
// directory of the same name that nobody holds (a reused process id), and
// makes and holds a fresh one. Every failure is reported (status 2).
platform_directory_hold* make_run_directory(const char16_t* directory);

// Releases the hold and removes the directory with everything in it, retrying
// for about two seconds while files are still in use; leaves it alone when
// another process holds it for longer than held_recheck_ms.
void remove_run_directory(const char16_t* directory, platform_directory_hold* hold);

// Removes the siblings of directory that the template's last component could
// have named, that nobody holds: directories of earlier runs that ended
// without removing theirs. Stops after the time budget; never fails.
void sweep_stale_directories(const char16_t* directory, const char16_t* template_text);

// The sweep itself, for a pattern: the siblings of directory that the pattern
// names (or names with a tombstone's or a private unpack's ending) and that
// spare (when given) does not keep, told whether the name is a plain match.
void sweep_siblings(const char16_t* directory, const name_token* pattern, std::size_t count,
                    bool (*spare)(const char16_t* candidate, bool matches));

// The name a directory takes when it is taken for removal: its own name, then
// ".deleting-<process id>-<count>" (unique within this process).
void tombstone_name(const char16_t* path, char16_t* out, std::size_t capacity);
// The name of a cached build's private unpack before it moves into place:
// ".unpacking-<process id>-<count>" after the directory's own name.
inline constexpr char16_t unpacking_mark[] = u".unpacking-";

// Where the last mark (such as unpacking_mark) stands in name, or text_not_found.
std::size_t last_mark(const char16_t* name, const char16_t* mark);
void unpacking_name(const char16_t* path, char16_t* out, std::size_t capacity);

// Takes the directory at path for removal (when nobody holds it) and removes
// it. What a file still in use keeps is left for a later sweep.
platform_take_result take_and_delete(const char16_t* path);

// Where a folder on the way to directory's parent belongs to another user or
// may be written by others, reports it (status 2).
void refuse_unprivate_folders(const char16_t* directory);

// The length of directory's parent path; 0 when it has none.
std::size_t parent_length(const char16_t* directory);

// Whether name is one a sweep may take for the pattern: a match, or a match
// with a tombstone's or a private unpack's ending.
bool is_sweep_candidate(const name_token* pattern, std::size_t count, const char16_t* name);
