// Work spread over a few threads, for the platform layers' own use: each
// index is taken once, by whichever thread comes first, so a long item
// placed first does not hold the others back.
#pragma once

#include <cstddef>

// Runs work(context, i) for every i in [0, count) on the calling thread and
// up to threads - 1 more. Without threads (or when none can be started) the
// calling thread does it all.
void platform_spread_work(std::size_t count, std::size_t threads, void (*work)(void* context, std::size_t index),
                          void* context);

// How many threads a removal, or a look at each, of this many files is
// worth: one per processor beside the caller's, at most 8, and none for a
// handful of files.
std::size_t platform_threads_for_files(std::size_t files);
