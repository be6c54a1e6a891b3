// Making the directories that the unpack's files go in, each at most once:
// from a file's path, the climb towards the root as far as the first
// directory that is known or can be made, and back down making the rest.
#pragma once

#include <cstddef>

#include "common/text.h"
#include "platform/platform.h"

inline constexpr std::size_t directory_memo_capacity = 1024;

// One unpacking's maker; its memo lives as long as the process (the entries
// are heap copies that are never freed).
struct directory_maker {
    // Directories known to exist, compared as exact text. Nothing is known
    // at first: the run directory, made before unpacking, is found on the
    // first climb, and the climb never needs a folder that the template does
    // not name.
    const char16_t* memo[directory_memo_capacity] = {};
    std::size_t memo_size = 0;
    std::size_t directories_created = 0;  // for tests
    // The hold on the unpack directory, when there is one, and the length of
    // its path: everything is made from it, and neither it nor anything above
    // it is made.
    const platform_directory_hold* base = nullptr;
    std::size_t base_length = 0;
    // The climb's working copy of the path and the cuts it made.
    char16_t directory[path_capacity] = {};
    std::size_t cuts[path_capacity] = {};
};

// Makes every missing directory above the file path. The unpack loop ignores
// the result: a directory that cannot be made shows up when the file is opened.
bool make_containing_directories(directory_maker* maker, const char16_t* path);

// Makes one directory unless it is known to exist.
bool make_directory_once(directory_maker* maker, const char16_t* directory);
