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

#include "platform/platform.h"

// The marker's name inside a complete directory.
inline constexpr char16_t cache_marker_name[] = u".morvel-complete";

// For the parent of a cached build, once g_run.unpack_directory holds the
// template's directory. Holds that directory when it is complete and returns
// false: nothing to unpack. Otherwise takes a damaged one away when nobody
// holds it, makes and holds a private sibling, points g_run.unpack_directory
// at it (removed by every way out from here on) and returns true.
bool open_cached_directory();

// After the unpack into the private sibling: writes the marker, then moves
// the sibling into place. When another start got there first and its
// directory is complete, this run uses that one and removes its own; when the
// place is taken by a damaged directory that a live run holds, this run runs
// from its own and removes it at the end, as a per-run build does.
void finish_cached_unpack();

// After the child has started: removes the siblings of the cached directory
// that the template's last component names with another version or payload
// id, that carry the marker and that nobody holds, with the private unpacks
// and tombstones that earlier starts left. Bounded in time, never fails.
void sweep_old_versions();
