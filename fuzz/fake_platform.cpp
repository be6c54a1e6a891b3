// The platform seam implemented in memory for the fuzz harnesses: nothing
// here touches the operating system, and the functions that would end the
// process jump back to the harness instead (see run_guarded).
#include "fake_platform.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pack.h"
#include "platform/platform.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the address sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__;
// both lead to the same macro. The checks are nested because a compiler without __has_feature
// could not parse a call to it.
#define MORVEL_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_FUZZ_ASAN 1
#endif
#if defined(MORVEL_FUZZ_ASAN) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
// Set only when the sanitizer's hook interface is there. Without it the begin, stop and release
// functions still work on g_tracking and the count, but no pointer is ever recorded.
#define MORVEL_FUZZ_TRACK_ALLOCATIONS 1
#endif

namespace {

// --- Core allocations --------------------------------------------------------

constexpr std::size_t tracked_limit = 16384;
// The first g_tracked_count slots hold the recorded pointers that have not been freed yet, in no
// particular order, since on_free fills a gap with the last one.
const volatile void* g_tracked[tracked_limit];
std::size_t g_tracked_count = 0;
bool g_tracking = false;
// Per thread: the core's writers run beside the main thread.
thread_local int g_tracking_paused = 0;

// The fake's own allocations (its maps, strings and vectors) are not the
// core's and must not be freed behind its back.
struct own_allocations {
    // A counter and not a flag, so that guards may nest: tracking resumes on this thread when the
    // outermost one ends. jump_back leaves by longjmp, which runs no destructors, so a function
    // that calls it must not hold one of these; the count would stay raised.
    own_allocations() { ++g_tracking_paused; }
    ~own_allocations() { --g_tracking_paused; }
    own_allocations(const own_allocations&) = delete;
    own_allocations& operator=(const own_allocations&) = delete;
};

#ifdef MORVEL_FUZZ_TRACK_ALLOCATIONS
std::mutex g_tracked_lock;

// Runs inside every allocation of the process, on whichever thread makes it, so it must not
// allocate itself. Once 16384 pointers are held, further ones are not recorded and
// release_core_allocations will not free them.
void on_malloc(const volatile void* pointer, std::size_t) {
    std::lock_guard<std::mutex> hold(g_tracked_lock);
    if (g_tracking && g_tracking_paused == 0 && g_tracked_count < tracked_limit) g_tracked[g_tracked_count++] = pointer;
}

// Looks at neither g_tracking nor the pause count: a recorded pointer has to leave the table
// whoever frees it and whenever, or release_core_allocations would free it a second time.
void on_free(const volatile void* pointer) {
    std::lock_guard<std::mutex> hold(g_tracked_lock);
    // Searches from the newest entry down. The last pointer moves into the gap: with A, B, C, D
    // recorded, freeing B leaves A, D, C and a count of 3.
    for (std::size_t i = g_tracked_count; i > 0; --i) {
        if (g_tracked[i - 1] == pointer) {
            g_tracked[i - 1] = g_tracked[--g_tracked_count];
            return;
        }
    }
}
#endif

// Windows error codes, so that messages look as they would there.
constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_path_not_found = 3;
constexpr std::uint32_t error_access_denied = 5;
constexpr std::uint32_t error_invalid_handle = 6;
constexpr std::uint32_t error_write_fault = 29;
constexpr std::uint32_t error_disk_full = 112;
constexpr std::uint32_t error_invalid_name = 123;
constexpr std::uint32_t error_mod_not_found = 126;
constexpr std::uint32_t error_filename_exced_range = 206;

// In UTF-16 units for one part of a path. A part of 255 units passes and one of 256 is refused
// with error 206.
constexpr std::size_t component_limit = 255;

// The way back into run_guarded and what it learns about the run. There is one for the whole
// process, so guarded runs cannot nest or run side by side. The target is usable only while
// run_guarded's frame is live, which is what armed stands for.
struct jump_state {
    std::jmp_buf target;
    std::thread::id main_thread;
    std::uintptr_t stack_base = 0;
    std::size_t deepest_stack = 0;
    bool armed = false;
    fake::ending how = fake::ending::returned;
    int status = 0;
};

// One file or directory of the pretended disk. The path keeps the spelling it was created with,
// while the map key holds the normalised form. Fixed nodes outlast both reset and
// platform_delete_tree.
struct node {
    std::u16string path;
    bool directory = false;
    bool fixed = false;
    std::string content;
};

// Refers to its file by key and not by pointer. Closing only clears the open flag; the slot stays
// until reset, so a number is not given out twice in a run and a late use of it can be recognised.
struct handle {
    std::u16string key;
    bool open = false;
};

// Everything a run can change apart from the jump, the flags and the last error. The mutex keeps
// the struct from being assigned as a whole, so reset clears it member by member: a new member
// that must not carry over into the next run needs its own line there.
struct state {
    fake::switches switches;
    std::string out;
    std::string err;
    std::map<std::u16string, std::u16string> environment;  // by upper-case name
    std::vector<std::u16string> argument_text;
    std::vector<char16_t*> argument_vector;
    std::map<std::u16string, node> files;  // by key
    std::vector<handle> handles;
    std::size_t stored_bytes = 0;
    fake::counters counters;
    long create_calls = 0;
    long write_calls = 0;
    long directory_calls = 0;
    std::uint64_t performance_counter = 0;
    bool (*event_handler)(int) = nullptr;
    std::mutex slot;
};

jump_state g_jump;
state g_state;
// Per thread, as GetLastError is on Windows, so a writer's failure does not replace the code the
// main thread is about to read.
thread_local std::uint32_t g_last_error = 0;
stop_flags g_run_flags;

// The file system and the counters, shared by the main thread and the
// core's writers.
std::recursive_mutex g_fs_lock;

// Ends the core's run from any call depth on the main thread. A longjmp may only return to a frame
// on its own stack, so a call from another thread aborts with a message, as does one with no
// guarded run active.
[[noreturn]] void jump_back(fake::ending how, int status) {
    if (std::this_thread::get_id() != g_jump.main_thread) {
        std::fputs("fake platform: a core thread other than the main one ended the process\n", stderr);
        std::abort();
    }
    if (!g_jump.armed) {
        std::fputs("fake platform: the core ended the process outside run_guarded\n", stderr);
        std::abort();
    }
    // Disarmed before the jump, so that an ending requested after it, outside a new guarded run,
    // meets the check above instead of a dead frame.
    g_jump.armed = false;
    g_jump.how = how;
    g_jump.status = status;
    // The core ends a run through [[noreturn]] calls and is built without
    // exceptions: a jump is the only way back into the harness.
    std::longjmp(g_jump.target, 1);  // NOLINT(cert-err52-cpp)
}

// Changes only a to z, for example 0x61 to 0x41, and leaves all other units alone. It serves the
// names of environment variables; path keys use pack::fold_case instead.
std::u16string upper_ascii(std::u16string text) {
    for (char16_t& unit : text) {
        if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
    }
    return text;
}

bool is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

// Besides the listed characters it refuses control characters below 0x20. The drive's colon does
// not come through here, since resolve starts cutting parts after it, so a colon later in the path
// is refused.
bool refused_in_names(char16_t unit) {
    switch (unit) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
        case u'?':
        case u'*': return true;
        default: return unit < 0x20;
    }
}

// The key is the drive letter in upper case, a colon, and then a backslash and the folded name for
// each part. Two spellings of one path, such as "c:/x" and "C:\\.\\x", share a key. The trailing
// separator is reported apart, because the key drops it.
struct resolved {
    std::u16string key;
    bool trailing_separator = false;
};

// The lexical normalisation Windows applies to a full path before the file
// system sees it.
std::optional<resolved> resolve(std::u16string_view path, std::uint32_t* error) {
    *error = error_invalid_name;
    // The error is already set to "invalid name", so the early returns need not name it. The
    // second unit must be a colon, which refuses relative paths as well as those that start with
    // two backslashes.
    if (path.size() < 2 || path[1] != u':') return std::nullopt;
    char16_t drive = path[0];
    if (drive >= u'a' && drive <= u'z') drive = static_cast<char16_t>(drive - 32);
    if (drive < u'A' || drive > u'Z') return std::nullopt;
    // "C:" alone passes and means the root of the drive, while "C:name" is refused, as it would
    // depend on a current directory.
    if (path.size() > 2 && !is_separator(path[2])) return std::nullopt;  // drive-relative

    std::vector<std::u16string> parts;
    std::size_t i = 2;
    while (i < path.size()) {
        if (is_separator(path[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) ++end;
        std::u16string part(path.substr(i, end - i));
        bool last = end == path.size();
        i = end;
        if (part == u".") continue;
        // At the root there is nothing to drop and the part is ignored: "C:\\a\\..\\..\\b" comes
        // out as the single part "b".
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        // The last part loses all its trailing dots and spaces, so "name. ." becomes "name". A
        // part with a separator after it loses a single dot only: "dir." becomes "dir", but
        // "dir.." keeps both. With a trailing separator even the final name falls under the second
        // rule.
        if (last) {
            while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
        } else if (part.size() >= 2 && part.back() == u'.' && part[part.size() - 2] != u'.') {
            part.pop_back();
        }
        // Reached when a last part held nothing but dots and spaces, such as "..."; there is no
        // name left to look up.
        if (part.empty()) return std::nullopt;
        for (char16_t unit : part) {
            if (refused_in_names(unit)) return std::nullopt;
        }
        if (part.size() > component_limit) {
            *error = error_filename_exced_range;
            return std::nullopt;
        }
        parts.push_back(std::move(part));
    }
    resolved result;
    // A drive's root gets the key "C:" without a backslash. This is what parent_key cuts "C:\\X"
    // down to, so the lookup of a parent works at the top level too.
    result.key = std::u16string(1, drive) + u":";
    // Names that fold_case maps to the same text become one entry, so creating the second finds
    // the first.
    for (const auto& part : parts) result.key += u"\\" + morvel::pack::fold_case(part);
    // The path has at least two units here, so back() is valid. "C:" gives false and "C:\\" gives
    // true.
    result.trailing_separator = is_separator(path.back());
    *error = 0;
    return result;
}

// Cuts at the last backslash: "C:\\A\\B" gives "C:\\A". A drive's key has none and gives an empty
// string, which is not the key of any entry.
std::u16string parent_key(const std::u16string& key) {
    std::size_t cut = key.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string() : key.substr(0, cut);
}

// Keeps the tree closed: files and directories are created only under a directory that exists, so
// a drive that reset did not set up cannot gain entries.
bool parent_is_directory(const std::u16string& key) {
    auto found = g_state.files.find(parent_key(key));
    return found != g_state.files.end() && found->second.directory;
}

// Adds the node without looking at its parent, so the list in reset has to name each level itself.
// A path that resolve refuses is a mistake in that list and aborts.
void add_fixed_directory(const std::u16string& path) {
    std::uint32_t error = 0;
    auto where = resolve(path, &error);
    if (!where) std::abort();
    g_state.files[where->key] = node{path, true, true, {}};
}

// Called from the platform functions that the core's deepest paths reach.
// Stacks grow downwards on every target the launcher has.
void note_stack_depth() {
    // Depth is measured from stack_base, an address on the main thread's stack; a writer's stack
    // lies elsewhere and the difference would mean nothing.
    if (std::this_thread::get_id() != g_jump.main_thread) return;
    // The address of a local stands in for the stack pointer. With the base at 0x7000 and this
    // local at 0x5000 the depth is 0x2000, or 8192 bytes; only a larger value than before is kept.
    char here = 0;
    auto address = reinterpret_cast<std::uintptr_t>(&here);
    if (g_jump.stack_base > address && g_jump.stack_base - address > g_jump.deepest_stack) {
        g_jump.deepest_stack = g_jump.stack_base - address;
    }
}

// Writers may finish the step they began as the flag was raised; once the
// main thread has stopped them (unpack_writing cleared) nothing may follow.
void note_step_after_shutdown() {
    // A step made while shutting_down is set but unpack_writing still holds is not counted. The
    // callers hold g_fs_lock, which guards the counter.
    if (g_run_flags.shutting_down && !g_run_flags.unpack_writing) ++g_state.counters.steps_after_shutdown;
}

// Turns the number behind a handle back into its slot: 1 is handles[0]. Null, a number beyond the
// list and a closed handle all give nullptr. The result points into a vector that grows with each
// created file, so it is good only while the caller holds g_fs_lock.
handle* handle_of(platform_file file) {
    auto index = reinterpret_cast<std::uintptr_t>(file);
    if (index == 0 || index > g_state.handles.size()) return nullptr;
    handle* h = &g_state.handles[index - 1];
    return h->open ? h : nullptr;
}

// Returns the length without the terminator whether or not it copied. The text fits when the
// result is below capacity: "D:" needs a capacity of 3, and with 2 nothing is written and 2 comes
// back, which callers read as failure.
std::size_t copy_text(const char16_t* text, char16_t* out, std::size_t capacity) {
    std::size_t length = std::char_traits<char16_t>::length(text);
    if (length + 1 > capacity) return length;
    std::memcpy(out, text, (length + 1) * sizeof(char16_t));
    return length;
}

}  // namespace

// --- The harness side ------------------------------------------------------

namespace fake {

// Runs the body and reports how it ended: by returning, or through jump_back with the ending and
// status noted there. The frames a jump skips run no cleanup, so memory the core held stays
// allocated until release_core_allocations frees it.
outcome run_guarded(void (*body)(void* context), void* context) {
    char base = 0;
    // This local marks the upper end of the measured stack; note_stack_depth subtracts its own
    // address from it.
    g_jump.stack_base = reinterpret_cast<std::uintptr_t>(&base);
    g_jump.main_thread = std::this_thread::get_id();
    g_jump.deepest_stack = 0;
    g_jump.armed = true;
    // setjmp returns 0 when first called and 1 after the jump. The outcome is passed through
    // g_jump, because locals changed between the two returns would have indeterminate values.
    if (setjmp(g_jump.target) == 0) {  // NOLINT(cert-err52-cpp): see jump_back
        body(context);
        g_jump.armed = false;
        return {ending::returned, 0};
    }
    return {g_jump.how, g_jump.status};
}

void begin_tracking_core_allocations() {
#ifdef MORVEL_FUZZ_TRACK_ALLOCATIONS
    // A static, so the hooks are installed once in the process. They stay in place from then on,
    // and g_tracking decides whether an allocation is recorded.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    if (!installed) std::abort();
#endif
    // Drops what an earlier run may have left in the table without freeing it, so
    // release_core_allocations belongs before the next begin.
    g_tracked_count = 0;
    g_tracking = true;
}

// Keeps the recorded pointers: new allocations are no longer noted, but a later
// release_core_allocations still frees the old ones.
void stop_tracking_core_allocations() { g_tracking = false; }

// Frees what the core had not freed when its run ended. The result only tells whether this build
// can track at all, not whether there was something to free. No core thread may still be using
// that memory.
bool release_core_allocations() {
    g_tracking = false;
    // The count is copied and cleared first. Each free below calls on_free, which would otherwise
    // find the pointer and move entries about in the table while this loop walks it.
    std::size_t count = g_tracked_count;
    g_tracked_count = 0;
    // The sanitizer's hooks hand the pointers over as const volatile.
    for (std::size_t i = 0; i < count; ++i)
        std::free(const_cast<void*>(g_tracked[i]));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
#ifdef MORVEL_FUZZ_TRACK_ALLOCATIONS
    return true;
#else
    return false;
#endif
}

std::size_t deepest_stack() { return g_jump.deepest_stack; }

// A reference to the live switches. reset puts the defaults back, so a harness sets them after
// reset and before the run.
switches& settings() { return g_state.switches; }

void reset() {
    // Everything is freed, not just emptied, so that a run allocates no
    // more than it frees: libFuzzer then has no leak to look for.
    g_state.switches = switches{};
    // Swapping with an empty temporary gives the buffer back at once, where clear() would keep the
    // capacity.
    std::string().swap(g_state.out);
    std::string().swap(g_state.err);
    g_state.environment.clear();
    std::vector<std::u16string>().swap(g_state.argument_text);
    std::vector<char16_t*>().swap(g_state.argument_vector);
    // Runs on the first reset only. The directories are marked as fixed, so the loop below leaves
    // them in place for every later run.
    static const bool fixed_made = [] {
        for (const char16_t* path :
             {u"C:", u"C:\\Users", profile_folder, u"C:\\Users\\fuzz\\AppData", local_app_data_folder,
              u"C:\\Users\\fuzz\\AppData\\Local\\Lumen", u"C:\\Temp", u"D:"}) {
            add_fixed_directory(path);
        }
        return true;
    }();
    (void)fixed_made;
    // Only the fixed directories stay. erase returns the following iterator, so the loop moves on
    // by itself only past the nodes it keeps.
    for (auto it = g_state.files.begin(); it != g_state.files.end();) {
        it = it->second.fixed ? std::next(it) : g_state.files.erase(it);
    }
    std::vector<handle>().swap(g_state.handles);
    g_state.stored_bytes = 0;
    g_state.counters = counters{};
    g_state.create_calls = 0;
    g_state.write_calls = 0;
    g_state.directory_calls = 0;
    g_last_error = 0;
    // The state before any unpacking: no stop requested, writers allowed to write, nothing
    // started. With unpack_writing true, a stop raised later does not at once count further steps
    // as late ones.
    g_run_flags.shutting_down = false;
    g_run_flags.unpack_writing = true;
    g_run_flags.unpack_started = false;
}

stop_flags* run_flags() { return &g_run_flags; }

const std::string& stdout_text() { return g_state.out; }
const std::string& stderr_text() { return g_state.err; }

// Stored under the upper-case name, as env and the platform functions look it up, so "Path" and
// "PATH" are one variable.
void set_env(const std::u16string& name, const std::u16string& value) {
    g_state.environment[upper_ascii(name)] = value;
}

std::optional<std::u16string> env(const std::u16string& name) {
    auto found = g_state.environment.find(upper_ascii(name));
    if (found == g_state.environment.end()) return std::nullopt;
    return found->second;
}

// Keeps its own copy of the texts and builds a vector of pointers into them, closed by a null as
// argv is. The copy must be complete before the first pointer is taken, because a growing vector
// could move the strings. An empty list leaves no vector, and platform_argument_vector then
// returns null.
void set_arguments(const std::vector<std::u16string>& arguments) {
    g_state.argument_text = arguments;
    g_state.argument_vector.clear();
    if (arguments.empty()) return;
    for (auto& argument : g_state.argument_text) g_state.argument_vector.push_back(argument.data());
    g_state.argument_vector.push_back(nullptr);
}

std::optional<std::u16string> path_key(const std::u16string& path) {
    std::uint32_t error = 0;
    auto where = resolve(path, &error);
    if (!where) return std::nullopt;
    return where->key;
}

// Compares keys from path_key, not raw paths. The unit after the common start must be a backslash,
// so "C:\\AB" is not below "C:\\A", and a key is not below itself.
bool key_is_below(const std::u16string& child, const std::u16string& parent) {
    return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
           child[parent.size()] == u'\\';
}

// A copy in key order that also lists the fixed directories, so a harness that wants only what the
// run made has to leave those out.
std::vector<file_entry> entries() {
    std::vector<file_entry> all;
    for (const auto& [key, entry] : g_state.files) all.push_back({key, entry.path, entry.directory, entry.content});
    return all;
}

// An empty file gives an empty string; nullopt stands for a path that cannot be resolved, a
// missing entry or a directory.
std::optional<std::string> file_content(const std::u16string& path) {
    auto key = path_key(path);
    if (!key) return std::nullopt;
    auto found = g_state.files.find(*key);
    if (found == g_state.files.end() || found->second.directory) return std::nullopt;
    return found->second.content;
}

const counters& fs_counters() { return g_state.counters; }

}  // namespace fake

// --- Process ---------------------------------------------------------------

std::uint32_t platform_creator_process_id() { return 0; }

std::uint32_t platform_process_id() { return fake::process_id; }

void platform_exit(int status) { jump_back(fake::ending::exited, status); }

void platform_terminate_now(int status) { jump_back(fake::ending::terminated, status); }

int platform_argument_count() { return static_cast<int>(g_state.argument_text.size()); }

char16_t** platform_argument_vector() {
    return g_state.argument_text.empty() ? nullptr : g_state.argument_vector.data();
}

// Nothing is split here: the caller gets the list from set_arguments, and null with a count of 0
// when that was empty.
char16_t** platform_split_command_line(int* count) {
    *count = platform_argument_count();
    return platform_argument_vector();
}

// --- Output and system errors ------------------------------------------------

void platform_write_stdout(const char* bytes, std::size_t count) {
    // The string may grow here, and that memory is the fake's; without the guard it would be freed
    // as the core's.
    own_allocations own;
    g_state.out.append(bytes, count);
}

void platform_write_stderr(const char* bytes, std::size_t count) {
    own_allocations own;
    g_state.err.append(bytes, count);
}

std::uint32_t platform_last_error() { return g_last_error; }

// The messages are checked on the streams; a box would add nothing here.
void platform_show_unseen_output() {}

bool platform_output_goes_nowhere() { return false; }

bool platform_error_has_number(std::uint32_t) { return true; }

// Writes no terminator: the caller goes by the returned length. A text that does not fit is cut to
// capacity - 1 bytes, so "Access is denied." with a capacity of 10 gives 9 bytes. Codes without a
// text give 0.
std::size_t platform_error_text(std::uint32_t code, char* out, std::size_t capacity) {
    const char* text = nullptr;
    switch (code) {
        case error_file_not_found: text = "The system cannot find the file specified."; break;
        case error_path_not_found: text = "The system cannot find the path specified."; break;
        case error_access_denied: text = "Access is denied."; break;
        case error_invalid_handle: text = "The handle is invalid."; break;
        case error_write_fault: text = "The system cannot write to the specified device."; break;
        case error_disk_full: text = "There is not enough space on the disk."; break;
        case error_invalid_name: text = "The filename, directory name, or volume label syntax is incorrect."; break;
        case error_mod_not_found: text = "The specified module could not be found."; break;
        case error_filename_exced_range: text = "The filename or extension is too long."; break;
        default: return 0;
    }
    if (capacity == 0) return 0;
    std::size_t length = std::strlen(text);
    if (length >= capacity) length = capacity - 1;
    std::memcpy(out, text, length);
    return length;
}

// --- Environment -------------------------------------------------------------

std::size_t platform_env_read(const char16_t* name, char16_t* value, std::size_t capacity) {
    note_stack_depth();
    own_allocations own;
    auto found = g_state.environment.find(upper_ascii(name));
    if (found == g_state.environment.end()) return 0;
    const std::u16string& text = found->second;
    // The full length is returned even when the value does not fit and nothing is copied, so a
    // caller compares it with its capacity. A missing variable and an empty one both return 0, but
    // only the empty one writes a terminator.
    if (text.size() + 1 <= capacity) std::memcpy(value, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return text.size();
}

void platform_env_write(const char16_t* name, const char16_t* value) {
    own_allocations own;
    // Null removes the variable, while an empty text keeps it with an empty value; env tells the
    // two apart.
    if (value == nullptr) {
        g_state.environment.erase(upper_ascii(name));
    } else {
        g_state.environment[upper_ascii(name)] = value;
    }
}

// --- Folders -----------------------------------------------------------------

bool platform_folder_path(platform_folder folder, char16_t* out, std::size_t capacity) {
    note_stack_depth();
    if (g_state.switches.folders_fail) return false;
    // Any folder other than the profile is answered with the local application data folder.
    const char16_t* path = folder == platform_folder::profile ? fake::profile_folder : fake::local_app_data_folder;
    return copy_text(path, out, capacity) < capacity;
}

std::size_t platform_temp_directory(char16_t* out, std::size_t capacity) {
    if (g_state.switches.temp_fails) return 0;
    std::size_t length = copy_text(fake::temp_folder, out, capacity);
    // 0 means failure, whether from the switch or from a buffer that is too small.
    return length < capacity ? length : 0;
}

// --- Time --------------------------------------------------------------------

std::uint64_t platform_performance_counter() { return ++g_state.performance_counter * 1000003u; }

std::uint64_t platform_system_time() { return fake::system_time; }

// The only sleeper on the main thread is the shutdown park, which would
// sleep for ever: it ends the guarded run instead.
void platform_sleep_ms(std::uint32_t) {
    // Outside a shutdown it returns at once and no time passes. The jump works only on the main
    // thread; a writer that slept during a shutdown would abort in jump_back.
    if (g_run_flags.shutting_down) jump_back(fake::ending::parked, 0);
}

// --- Modules -----------------------------------------------------------------

void platform_drop_current_directory_from_library_search() {}

void platform_add_library_directory(const char16_t*) {}

// Every load fails with "module not found", so no application code runs in a harness and the core
// takes its path for a failed load.
void* platform_load_module(const char16_t*) {
    g_last_error = error_mod_not_found;
    return nullptr;
}

void* platform_module_symbol(void*, const char*) { return nullptr; }

// --- Files and directories ---------------------------------------------------

platform_file platform_create_file(const char16_t* path) {
    std::lock_guard<std::recursive_mutex> hold(g_fs_lock);
    note_stack_depth();
    own_allocations own;
    note_step_after_shutdown();
    // Calls are numbered from 0, before anything is checked, so refused paths use up a number too.
    // fail_create_file = 2 therefore means the third call, and that call reports a bad path first
    // if it has one.
    long call = g_state.create_calls++;
    std::uint32_t error = 0;
    auto where = resolve(path, &error);
    if (!where) {
        g_last_error = error;
        return nullptr;
    }
    // A name that ends in a separator can only mean a directory; resolve dropped the separator
    // from the key, so it has to be refused here.
    if (where->trailing_separator) {
        g_last_error = error_invalid_name;
        return nullptr;
    }
    if (call == g_state.switches.fail_create_file) {
        g_last_error = error_access_denied;
        return nullptr;
    }
    if (!parent_is_directory(where->key)) {
        g_last_error = error_path_not_found;
        return nullptr;
    }
    auto found = g_state.files.find(where->key);
    if (found != g_state.files.end()) {
        if (found->second.directory) {
            g_last_error = error_access_denied;
            return nullptr;
        }
        // An existing file is truncated, and its bytes go back to the pretended disk before they
        // are dropped. Otherwise stored_bytes would count them for the rest of the run.
        g_state.stored_bytes -= found->second.content.size();
        found->second.content.clear();
    } else {
        g_state.files[where->key] = node{path, false, false, {}};
    }
    g_state.handles.push_back({where->key, true});
    ++g_state.counters.files_created;
    ++g_state.counters.open_files;
    // Truncating an existing file is noted as well, so a key that appears twice shows that two
    // creations reached the same file.
    g_state.counters.created_keys.push_back(where->key);
    // A fake handle is its entry's number, counted from 1.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a number, never dereferenced
    return reinterpret_cast<platform_file>(static_cast<std::uintptr_t>(g_state.handles.size()));
}

bool platform_write_file(platform_file file, const void* bytes, std::uint32_t count) {
    std::lock_guard<std::recursive_mutex> hold(g_fs_lock);
    note_stack_depth();
    own_allocations own;
    note_step_after_shutdown();
    // Counted from 0 and before the handle is checked, so fail_write and shut_down_at_write refer
    // to all calls, including those with a bad handle.
    long call = g_state.write_calls++;
    ++g_state.counters.writes;
    handle* h = handle_of(file);
    if (h == nullptr) {
        ++g_state.counters.bad_handles;
        g_last_error = error_invalid_handle;
        return false;
    }
    if (call == g_state.switches.fail_write) {
        g_last_error = error_write_fault;
        return false;
    }
    // A write is stored whole or not at all: one that would pass the capacity leaves the file and
    // stored_bytes as they were, and one that fills the disk exactly succeeds.
    if (g_state.stored_bytes + count > fake::disk_capacity) {
        g_last_error = error_disk_full;
        return false;
    }
    node& target = g_state.files.at(h->key);
    target.content.append(static_cast<const char*>(bytes), count);
    g_state.stored_bytes += count;
    // The stop is raised after the bytes are stored, and this write still reports success, so the
    // core meets the flag between two steps.
    if (call == g_state.switches.shut_down_at_write) g_run_flags.shutting_down = true;
    return true;
}

void platform_close_file(platform_file file) {
    std::lock_guard<std::recursive_mutex> hold(g_fs_lock);
    handle* h = handle_of(file);
    // Closing a handle twice lands here as well, since handle_of does not return closed slots. It
    // is counted and open_files stays right.
    if (h == nullptr) {
        ++g_state.counters.bad_handles;
        return;
    }
    h->open = false;
    --g_state.counters.open_files;
}

// Creates one level only; the parent must be there. An existing entry is reported before the
// injected failure is looked at, so a fail_directory number that falls on an existing directory
// has no effect. Unlike platform_create_file it accepts a trailing separator.
platform_directory_result platform_create_directory(const char16_t* path) {
    std::lock_guard<std::recursive_mutex> hold(g_fs_lock);
    note_stack_depth();
    own_allocations own;
    note_step_after_shutdown();
    long call = g_state.directory_calls++;
    ++g_state.counters.directory_calls;
    std::uint32_t error = 0;
    auto where = resolve(path, &error);
    if (!where) {
        g_last_error = error;
        return platform_directory_result::failed;
    }
    // Windows answers "already exists" for a file of that name as well.
    if (g_state.files.count(where->key) != 0) return platform_directory_result::already_exists;
    if (call == g_state.switches.fail_directory) {
        g_last_error = error_access_denied;
        return platform_directory_result::failed;
    }
    if (!parent_is_directory(where->key)) {
        g_last_error = error_path_not_found;
        return platform_directory_result::failed;
    }
    g_state.files[where->key] = node{path, true, false, {}};
    return platform_directory_result::created;
}

bool platform_is_directory(const char16_t* path) {
    std::lock_guard<std::recursive_mutex> hold(g_fs_lock);
    own_allocations own;
    std::uint32_t error = 0;
    auto where = resolve(path, &error);
    if (!where) return false;
    auto found = g_state.files.find(where->key);
    return found != g_state.files.end() && found->second.directory;
}

// Removes the entry itself and all below it, and gives their bytes back to the disk. Fixed
// directories stay even when they are inside. A path that does not resolve, or that nothing
// matches, changes nothing.
void platform_delete_tree(const char16_t* path) {
    std::lock_guard<std::recursive_mutex> hold(g_fs_lock);
    own_allocations own;
    std::uint32_t error = 0;
    auto where = resolve(path, &error);
    if (!where) return;
    // Walks the whole map, because a tree need not be one unbroken range in it: "C:\\A-B" sorts
    // between "C:\\A" and "C:\\A\\C", as '-' comes before the backslash.
    for (auto it = g_state.files.begin(); it != g_state.files.end();) {
        bool inside = it->first == where->key || fake::key_is_below(it->first, where->key);
        if (inside && !it->second.fixed) {
            g_state.stored_bytes -= it->second.content.size();
            it = g_state.files.erase(it);
        } else {
            ++it;
        }
    }
}

const char16_t* platform_native_path(const char16_t* path) {
    // Windows keeps the path as it is; like the real one, the copy lives
    // until the process ends.
    std::size_t length = std::char_traits<char16_t>::length(path);
    // Allocated without own_allocations on purpose: the copy counts as the core's, so
    // release_core_allocations frees it after the run.
    auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (copy == nullptr) std::abort();
    std::memcpy(copy, path, (length + 1) * sizeof(char16_t));
    return copy;
}

void platform_path_from_native(char16_t*) {}

// --- Paths of executables ----------------------------------------------------

std::size_t platform_own_executable_path(char16_t* out, std::size_t capacity) {
    static const char16_t own[] = u"C:\\Apps\\Fuzz\\launcher.exe";
    std::size_t length = copy_text(own, out, capacity);
    if (length < capacity) return length;
    if (capacity == 0) return 0;
    out[0] = 0;
    return capacity;
}

std::ptrdiff_t platform_final_path(char16_t*, std::size_t) { return 0; }

// Follows GetShortPathNameW: success gives the length without the terminator, a small buffer the
// size needed with it. "D:" gives 2 with a capacity of 3, but 3 with a capacity of 2. The path
// itself is not shortened.
std::size_t platform_short_path(const char16_t* path, char16_t* out, std::size_t capacity) {
    std::size_t length = std::char_traits<char16_t>::length(path);
    if (capacity == 0 || length + 1 > capacity) return length + 1;
    return copy_text(path, out, capacity);
}

// --- Processes -----------------------------------------------------------------

platform_process platform_open_process(std::uint32_t) { return nullptr; }

bool platform_process_image_path(platform_process, char16_t*, std::size_t) { return false; }

void platform_close_process(platform_process) {}

// No child can start here: a run that gets this far sees "file not found" and goes on as after a
// failed start.
platform_process platform_spawn(const char16_t*, char16_t*) {
    g_last_error = error_file_not_found;
    return nullptr;
}

bool platform_wait_process(platform_process, std::uint32_t) { return true; }

bool platform_process_exit_status(platform_process, std::uint32_t*) { return false; }

void platform_terminate_process(platform_process, std::uint32_t) {}

void platform_release_child(platform_process) {}

// --- Threads and events --------------------------------------------------------

void platform_slot_lock() { g_state.slot.lock(); }

void platform_slot_unlock() { g_state.slot.unlock(); }

// The handler is only stored; no function here calls it, so events do not arrive during a run.
bool platform_register_event_handler(bool (*handler)(int event)) {
    g_state.event_handler = handler;
    return true;
}

// --- Run directories -------------------------------------------------------------

struct platform_directory_hold {};
struct platform_listing {};

// All holds are the same static object, a mere token that says the directory existed when asked.
// It keeps nothing from being deleted, and releasing it does nothing.
platform_directory_hold* platform_hold_directory(const char16_t* path) {
    static platform_directory_hold the_hold;
    return platform_is_directory(path) ? &the_hold : nullptr;
}

const bool platform_hold_survives_rename = true;

// A hold comes back only for a directory this call created; for an existing one the result says so
// and the pointer is null. Because that is tested first, an existing directory uses up no
// directory call number.
platform_directory_hold* platform_create_held_directory(const char16_t* path, bool, platform_directory_result* result) {
    *result = platform_is_directory(path) ? platform_directory_result::already_exists : platform_create_directory(path);
    return *result == platform_directory_result::created ? platform_hold_directory(path) : nullptr;
}

void platform_release_directory(platform_directory_hold*) {}

platform_take_result platform_take_directory(const char16_t*, const char16_t*) { return platform_take_result::gone; }

// Reports success without writing to the output buffer.
platform_chain_result platform_prepare_folders(const char16_t*, char16_t*, std::size_t) {
    return platform_chain_result::ready;
}

// Ignores the hold and works on the full path, so the call numbers, injected failures and counters
// of platform_create_file apply here too.
platform_file platform_create_file_below(const platform_directory_hold*, const char16_t* path, std::size_t) {
    return platform_create_file(path);
}

platform_directory_result platform_create_directory_below(const platform_directory_hold*, const char16_t* path,
                                                          std::size_t) {
    return platform_create_directory(path);
}

platform_move_result platform_move_held_directory(platform_directory_hold*, const char16_t*, const char16_t*) {
    return platform_move_result::failed;
}

// The size is written only for a file; for a directory or a missing entry the caller's value stays
// as it was.
platform_entry platform_entry_below(const platform_directory_hold*, const char16_t* path, std::size_t,
                                    std::uint64_t* size) {
    own_allocations own;
    std::uint32_t error = 0;
    auto where = resolve(path, &error);
    if (!where) return platform_entry::none;
    auto found = g_state.files.find(where->key);
    if (found == g_state.files.end()) return platform_entry::none;
    if (found->second.directory) return platform_entry::directory;
    *size = found->second.content.size();
    return platform_entry::file;
}

std::size_t platform_read_file_start(const platform_directory_hold*, const char16_t*, std::size_t, void*, std::size_t) {
    return platform_read_failed;
}

// No listing can be opened, so a search through existing directories finds nothing.
platform_listing* platform_open_listing(const char16_t*) { return nullptr; }

bool platform_next_name(platform_listing*, char16_t*, std::size_t) { return false; }

void platform_close_listing(platform_listing*) {}

void platform_forward_event(platform_process, int) {}

bool platform_end_with_parent(std::uint32_t) { return true; }

void platform_watch_session_end() {}

// --- Start-up progress -----------------------------------------------------------
// Nothing shows in the harnesses.

platform_progress platform_begin_progress(const platform_progress_setup*) { return nullptr; }
void platform_progress_unpacked(platform_progress) {}
void platform_progress_child_started(platform_progress, platform_process) {}
void platform_end_progress(platform_progress) {}

// --- Worker threads ------------------------------------------------------------

struct platform_monitor_object {
    // One lock shared by all the conditions of a monitor, as platform_monitor_wait needs:
    // whichever condition a thread waits on, it gives up this same lock.
    std::mutex lock;
    std::condition_variable conditions[platform_monitor_max_conditions];
};
using fake_monitor = platform_monitor_object;

struct platform_thread_object {
    std::thread thread;
};

// A constant, so that whatever the core derives from it does not depend on the machine that runs
// the harness.
std::uint32_t platform_processor_count() { return 4; }

// The guard covers the thread object and what std::thread allocates on this side. The pause count
// is per thread and starts at 0 in the new one, so what the body allocates is tracked as the
// core's.
platform_thread platform_start_thread(void (*body)(void* context), void* context) {
    own_allocations own;
    return new platform_thread_object{std::thread([body, context] { body(context); })};
}

// Joins before deleting, since destroying a std::thread that is still joinable ends the process.
// The handle is gone afterwards, so each thread is joined exactly once.
void platform_join_thread(platform_thread thread) {
    own_allocations own;
    thread->thread.join();
    delete thread;
}

platform_monitor platform_create_monitor(std::size_t conditions) {
    // The object has a fixed array of conditions, so a larger number is refused here; wait and
    // wake use their index without checking it.
    if (conditions == 0 || conditions > platform_monitor_max_conditions) return nullptr;
    own_allocations own;
    return new fake_monitor;
}

void platform_destroy_monitor(platform_monitor monitor) {
    own_allocations own;
    delete monitor;
}

void platform_monitor_enter(platform_monitor monitor) { monitor->lock.lock(); }

void platform_monitor_leave(platform_monitor monitor) { monitor->lock.unlock(); }

// The caller must have entered the monitor and still holds it when this returns. A condition
// variable may also wake without a signal, so the caller tests what it waits for again in a loop.
void platform_monitor_wait(platform_monitor monitor, std::size_t condition) {
    auto* m = monitor;
    // adopt_lock takes over the mutex the caller already locked, because locking it again would
    // deadlock. release() below then detaches it, so that the destructor does not unlock what the
    // caller still counts on.
    std::unique_lock<std::mutex> held(m->lock, std::adopt_lock);
    m->conditions[condition].wait(held);
    held.release();
}

// Wakes every thread that waits on this condition, and none that wait on the monitor's others.
// Each must get the lock back before its wait returns, so they go on one at a time.
void platform_monitor_wake(platform_monitor monitor, std::size_t condition) {
    monitor->conditions[condition].notify_all();
}
