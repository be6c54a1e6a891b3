#include "payload/directory_maker.h"

bool make_directory_once(directory_maker* maker, const char16_t* directory) {
    for (std::size_t i = 0; i < maker->memo_size; ++i) {
        if (text_equal(directory, maker->memo[i])) return true;
    }
    if (text_length(directory) == 2 && directory[1] == u':') return true;
    if (maker->base != nullptr && text_length(directory) <= maker->base_length) return true;
    platform_directory_result result = platform_create_directory_below(maker->base, directory, maker->base_length);
    if (result == platform_directory_result::failed) return false;
    if (result == platform_directory_result::created) ++maker->directories_created;
    if (maker->memo_size < directory_memo_capacity) maker->memo[maker->memo_size++] = text_heap_copy(directory);
    return true;
}

// Climbs from the file towards the root only as far as the first directory
// that is known or can be made, then makes the ones below it on the way
// back down: for each level the directory is tried once on the way up, and
// once more on the way down once its parent exists. A loop over one buffer,
// not a recursion: a name may hold hundreds of levels.
bool make_containing_directories(directory_maker* maker, const char16_t* path) {
    char16_t* directory = maker->directory;
    std::size_t* cuts = maker->cuts;
    text_copy(directory, path_capacity, path);

    std::size_t levels = 0;
    std::size_t length = text_length(directory);
    for (;;) {
        // The last backslash, not counting one in the first unit.
        std::size_t cut = text_last_separator(directory, length);
        if (cut == text_not_found || cut == 0) break;
        directory[cut] = 0;
        bool known = make_directory_once(maker, directory);
        directory[cut] = u'\\';
        if (known) break;
        cuts[levels++] = cut;
        length = cut;
    }
    bool made = true;
    for (std::size_t level = levels; level > 0; --level) {
        std::size_t cut = cuts[level - 1];
        directory[cut] = 0;
        made = make_directory_once(maker, directory);
        directory[cut] = u'\\';
    }
    return made;
}
