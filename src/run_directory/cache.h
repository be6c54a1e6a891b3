// A cached build's unpack directory: made once, checked and reused by every
// later start, replaced when damaged, and old versions beside it removed.
//
// The directory is complete when its marker file (written last) holds the
// build's marker text byte for byte, and every file that text lists is there
// with its size. A start that finds it complete holds it and unpacks
// nothing; one that does not unpacks into a private sibling of its own and
// renames that into place. Nothing of a complete directory is removed at the
// end of a run.
#pragma once

#include "common/stop_flags.h"
#include "common/text.h"
#include "paths/build_values.h"
#include "platform/platform.h"
#include "run_directory/run_directory.h"

// Where one start's cached unpack stands, from open_cached_directory to the
// sweep of old versions.
struct cached_unpack {
    // The directory the template names, where the complete unpack lives.
    char16_t cache[path_capacity] = {};
    // This run's own unpack, before it moves into place.
    char16_t own[path_capacity] = {};
    // Set when a live run holds a damaged directory at the template's place:
    // this run runs from its own unpack and removes it at the end.
    bool this_run_only = false;
};

// For the parent of a cached build, once directory->path holds the
// template's directory; values give the marker text that a complete unpack
// holds. Holds that directory when it is complete and returns false: nothing
// to unpack. Otherwise takes a damaged one away when nobody holds it, makes
// and holds a private sibling, points directory->path at it, sets
// unpack_started (every way out removes it from here on) and returns true.
bool open_cached_directory(cached_unpack* cached, held_directory* directory, stop_flags* flags,
                           const build_values* values);

// After the unpack into the private sibling: writes the marker (values'
// text), then moves the sibling into place. When another start got there
// first and its directory is complete, this run uses that one and removes its
// own; when the place is taken by a damaged directory that a live run holds,
// this run runs from its own and removes it at the end, as a per-run build
// does. The directory settled on, and its hold, are left in *directory.
void finish_cached_unpack(cached_unpack* cached, held_directory* directory, stop_flags* flags,
                          const build_values* values);

// After the child has started: removes the siblings of the cached directory
// that the last component of values' template names with another version or
// payload id, that carry the marker and that nobody holds, with the private
// unpacks and tombstones that earlier starts left. Bounded in time, never
// fails.
void sweep_old_versions(const cached_unpack* cached, const build_values* values);
