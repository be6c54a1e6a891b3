#include "payload/unpack.h"

#include <cstdint>

#include "common/report.h"
#include "common/text.h"
#include "paths/template.h"
#include "payload/reader.h"

namespace {

// Directories known to exist, compared as exact text; lives, like every
// entry, until the process ends. Nothing is known at first: the run
// directory, made before unpacking, is found on the first climb, and the
// climb never needs a folder that the template does not name.
const char16_t* g_memo[directory_memo_capacity];
std::size_t g_memo_size = 0;
std::size_t g_creations = 0;

char16_t g_name[record_name_capacity];
char16_t g_full_path[path_capacity];
unsigned char g_copy_buffer[copy_chunk_size];

char16_t read_unit() {
    unsigned char bytes[2];
    payload_read(bytes, 2);
    return static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint64_t read_size() {
    unsigned char bytes[8];
    payload_read(bytes, 8);
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | bytes[i];
    return size;
}

// Reads the rest of a name whose first unit is already known.
void read_name(char16_t first) {
    std::size_t length = 0;
    for (char16_t unit = first; unit != 0; unit = read_unit()) {
        if (length + 1 >= record_name_capacity) terminate_run();
        g_name[length++] = unit;
    }
    g_name[length] = 0;
}

// Where an event handler has asked the run to stop, the main thread stops
// here, before it writes anything more.
void stop_here_if_shutting_down(platform_file open_file) {
    if (!g_run.shutting_down) return;
    if (open_file != nullptr) platform_close_file(open_file);
    stop_main_thread_for_shutdown();
}

void write_file(std::uint64_t size) {
    platform_file file = platform_create_file(g_full_path);
    if (file == nullptr) report_path_error("Error, failed to open '", g_full_path, "' for writing.\n");
    while (size > 0) {
        std::size_t chunk = size < copy_chunk_size ? static_cast<std::size_t>(size) : copy_chunk_size;
        payload_read(g_copy_buffer, chunk);
        stop_here_if_shutting_down(file);
        if (!platform_write_file(file, g_copy_buffer, static_cast<std::uint32_t>(chunk))) {
            // Closed first: the run directory is removed on the way out, and
            // an open file would keep it.
            std::uint32_t code = platform_last_error();
            platform_close_file(file);
            report_system_error("Error, couldn't unpack file to target path.", code);
        }
        size -= chunk;
    }
    platform_close_file(file);
}

}  // namespace

bool make_directory_once(const char16_t* directory) {
    for (std::size_t i = 0; i < g_memo_size; ++i) {
        if (text_equal(directory, g_memo[i])) return true;
    }
    if (text_length(directory) == 2 && directory[1] == u':') return true;
    platform_directory_result result = platform_create_directory(directory);
    if (result == platform_directory_result::failed) return false;
    if (result == platform_directory_result::created) ++g_creations;
    if (g_memo_size < directory_memo_capacity) g_memo[g_memo_size++] = text_heap_copy(directory);
    return true;
}

// Climbs from the file towards the root only as far as the first directory
// that is known or can be made, then makes the ones below it on the way
// back down: for each level the directory is tried once on the way up, and
// once more on the way down once its parent exists. A loop over one buffer,
// not a recursion: a name may hold hundreds of levels.
bool make_containing_directories(const char16_t* path) {
    static char16_t directory[path_capacity];
    static std::size_t cuts[path_capacity];
    text_copy(directory, path_capacity, path);

    std::size_t levels = 0;
    std::size_t length = text_length(directory);
    for (;;) {
        // The last backslash, not counting one in the first unit.
        std::size_t cut = text_last_backslash(directory, length);
        if (cut == text_not_found || cut == 0) break;
        directory[cut] = 0;
        bool known = make_directory_once(directory);
        directory[cut] = u'\\';
        if (known) break;
        cuts[levels++] = cut;
        length = cut;
    }
    bool made = true;
    for (std::size_t level = levels; level > 0; --level) {
        std::size_t cut = cuts[level - 1];
        directory[cut] = 0;
        made = make_directory_once(directory);
        directory[cut] = u'\\';
    }
    return made;
}

void unpack_archive(launcher_role role) {
    for (;;) {
        char16_t first = read_unit();
        if (first == 0) break;
        read_name(first);

        text_copy(g_full_path, path_capacity, g_run.unpack_directory);
        text_append_unit(g_full_path, path_capacity, u'\\');
        text_append(g_full_path, path_capacity, g_name);

        if (g_run.main_module_path[0] == 0) {
            text_copy(g_run.main_module_path, path_capacity, g_full_path);
            if (role == launcher_role::child) return;
        }

        std::uint64_t size = read_size();
        stop_here_if_shutting_down(nullptr);
        make_containing_directories(g_full_path);
        write_file(size);
    }
    // A child that meets the end marker first has no module; the run sequence
    // reports that. Its reader, like the module, stays until the process ends.
    if (role == launcher_role::child) return;
    payload_close();
    g_run.unpack_writing = false;
}

std::size_t unpack_directory_creations() { return g_creations; }
