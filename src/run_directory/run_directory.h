// The run directory's life: made private and held by the parent before it
// unpacks, held by the child while the application runs, removed at the end
// unless another process still holds it, and stale ones of earlier runs
// swept by a later start.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/text.h"
#include "paths/build_values.h"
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

// The mark of a directory the launcher made: a file of this name inside it,
// written before the directory takes its name, that begins with
// run_marker_text. Whatever is at a run directory's name without it (a
// user's folder, a file, a link) was not made by the launcher and is never
// removed. A cached build's complete unpack carries it too.
inline constexpr char16_t run_marker_name[] = u".morvel-run";
inline constexpr char16_t run_marker_text[] = u"morvel-onefile run directory\n";
// The marker's name inside a cached build's complete directory (written last).
inline constexpr char16_t cache_marker_name[] = u".morvel-complete";

// Makes directory as this run's own: makes the folders above it that are
// missing and refuses one that is not private to the user, then makes,
// holds and marks the directory. Where a hold survives a rename, it is made
// under a marked name of its own and moved into place, so that nothing at
// the name is ever unmarked; elsewhere it is made at its name, held from
// the moment it exists (a start killed before the mark leaves a directory
// that later starts report and leave). An old directory of the same name that the launcher made and
// nobody holds (a reused process id) is removed first; anything else at the
// name stops the run. Every failure is reported (status 2).
platform_directory_hold* make_run_directory(const char16_t* directory);

// Refuses (status 2) a folder on the way to directory that is not private
// to the user, and makes the missing ones, naming the real error.
void prepare_folders_above(const char16_t* directory);

// Makes, holds and marks a new private directory beside path whose name is
// path's, then mark, this process's id, a dash and a random number, retried
// on a clash with others' entries; out gets its path. It will move into
// place. Reports a failure.
platform_directory_hold* make_marked_sibling(const char16_t* path, const char16_t* mark, char16_t* out);

// Whether the directory at path carries a launcher's mark (its run marker,
// or a cached build's marker).
bool carries_mark(const char16_t* path);

// Releases the hold and removes the directory with everything in it, retrying
// for about two seconds while files are still in use; leaves it alone when
// another process holds it for longer than held_recheck_ms.
void remove_run_directory(const char16_t* directory, platform_directory_hold* hold);

// Removes the siblings of directory that the last component of values'
// template could have named, that nobody holds: directories of earlier runs
// that ended without removing theirs. Stops after the time budget; never
// fails.
void sweep_stale_directories(const char16_t* directory, const build_values* values);

// The sweep itself, for a pattern: the siblings of directory that the pattern
// names and that carry the launcher's mark, and those whose names are such a
// name followed by the launcher's marks (tombstones, private unpacks, and
// directories on their way into place) whose process has ended.
void sweep_siblings(const char16_t* directory, const name_token* pattern, std::size_t count);

// The marks a launcher's sibling names carry, each followed by a process id,
// a dash and a number: a directory taken for removal (a tombstone), a cached
// build's unpack before it moves into place, and a run directory before it
// takes its name.
inline constexpr char16_t deleting_mark[] = u".deleting-";
inline constexpr char16_t unpacking_mark[] = u".unpacking-";
inline constexpr char16_t making_mark[] = u".making-";

// The length of name without the marks at its end (every one of them).
std::size_t unmarked_length(const char16_t* name);

// Takes the directory at path for removal (when it is this user's and
// nobody holds it) and removes it. What a file still in use keeps is left
// for a later sweep.
platform_take_result take_and_delete(const char16_t* path);

// The length of directory's parent path; 0 when it has none.
std::size_t parent_length(const char16_t* directory);

// Whether name is one a sweep may take for the pattern: a match, or a match
// followed by marks.
bool is_sweep_candidate(const name_token* pattern, std::size_t count, const char16_t* name);
