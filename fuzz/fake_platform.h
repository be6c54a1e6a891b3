// The harnesses' side of the in-memory platform (fake_platform.cpp), which
// implements every function of platform/platform.h so that the core runs
// without touching the operating system.
//
// The file system behaves like a Windows one where it matters to the core:
// '\' and '/' separate, repeated separators collapse, "." and ".." are
// resolved lexically (so a name may climb out of its directory, as it could
// on Windows), trailing dots and spaces are trimmed, names compare without
// regard to case, and the characters Windows refuses in names fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_flags.h"

namespace fake {

// The fixed folders and identity every run sees.
inline constexpr const char16_t* profile_folder = u"C:\\Users\\fuzz";
inline constexpr const char16_t* local_app_data_folder = u"C:\\Users\\fuzz\\AppData\\Local";
inline constexpr const char16_t* temp_folder = u"C:\\Temp\\";
inline constexpr std::uint32_t process_id = 4242;
// 2024-05-06 07:08:09.1234567 UTC, in 100 ns since 1601.
inline constexpr std::uint64_t system_time = 133593928891234567ull;
// Above this many bytes in all files together, writes fail as on a full disk.
inline constexpr std::size_t disk_capacity = 16u << 20;

// How one guarded run of core code ended.
enum class ending {
    returned,    // the body came back normally
    exited,      // platform_exit (a reported error)
    terminated,  // platform_terminate_now (terminate_run)
    parked,      // the main thread stopped for a shutdown (stop_main_thread_for_shutdown)
};

struct outcome {
    ending how = ending::returned;
    int status = 0;
};

// Runs body(context) with platform_exit, platform_terminate_now and the
// shutdown park jumping back here. The body must call core code only and
// hold no objects with destructors: the jump skips every frame in between.
outcome run_guarded(void (*body)(void* context), void* context);

// Some core values live "until the process ends" (environment copies, for
// instance). Under AddressSanitizer the fake tracks what is allocated from
// begin to stop (its own allocations excepted) so that the harness can free
// it afterwards and millions of runs do not add up; elsewhere this does
// nothing and release returns false.
void begin_tracking_core_allocations();
void stop_tracking_core_allocations();
bool release_core_allocations();  // stops, then frees what is still held

// The most stack the core used in the last guarded run, measured from
// run_guarded down to the deepest platform call it made. The launcher's main
// thread on Windows has the 2 MiB the mingw linker reserves, so a run that
// needs a good part of that here would overflow there.
std::size_t deepest_stack();

// Failure injection and behaviour switches, cleared by reset().
struct switches {
    bool folders_fail = false;     // platform_folder_path fails
    bool temp_fails = false;       // platform_temp_directory fails
    long fail_create_file = -1;    // that call of platform_create_file (0-based) fails
    long fail_write = -1;          // that call of platform_write_file fails
    long fail_directory = -1;      // that call of platform_create_directory fails
    long shut_down_at_write = -1;  // during that write the event handler raises shutting_down
};
switches& settings();

// Back to a fresh process: no environment, no arguments, no output, default
// switches, fresh stop flags, the file system holding only the fixed folders
// and an empty drive D: (which persist, since the core's directory memo lives
// as long as the process).
void reset();

// The stop flags of the run under test, which the harness hands to the core:
// the fake raises shutting_down in them as the event handler would (see
// shut_down_at_write), and ends the guarded run where the main thread parks
// on them.
stop_flags* run_flags();

// Resets when it goes out of scope: a harness declares one first, so that
// whatever a run left behind is freed by the time it returns.
struct reset_on_return {
    reset_on_return() = default;
    ~reset_on_return() { reset(); }
    reset_on_return(const reset_on_return&) = delete;
    reset_on_return& operator=(const reset_on_return&) = delete;
};

// --- Output ---------------------------------------------------------------
const std::string& stdout_text();
const std::string& stderr_text();

// --- Environment ----------------------------------------------------------
void set_env(const std::u16string& name, const std::u16string& value);
std::optional<std::u16string> env(const std::u16string& name);

// --- Arguments ------------------------------------------------------------
// The vector platform_argument_vector returns; an empty list gives count 0
// and a null vector.
void set_arguments(const std::vector<std::u16string>& arguments);

// --- File system ----------------------------------------------------------
// The lookup key of a path (resolved, case folded), or nullopt when the path
// is not valid for the file system.
std::optional<std::u16string> path_key(const std::u16string& path);
// True when child is strictly below parent, both given as keys.
bool key_is_below(const std::u16string& child, const std::u16string& parent);

struct file_entry {
    std::u16string key;
    std::u16string path;  // as the creating call spelled it
    bool directory = false;
    std::string content;
};
// Everything the file system holds, the fixed folders included.
std::vector<file_entry> entries();
std::optional<std::string> file_content(const std::u16string& path);

struct counters {
    std::size_t files_created = 0;             // successful platform_create_file calls
    std::size_t writes = 0;                    // platform_write_file calls
    std::size_t directory_calls = 0;           // platform_create_directory calls
    std::size_t open_files = 0;                // created and not yet closed
    std::size_t bad_handles = 0;               // writes or closes of a handle that is not open
    std::size_t steps_after_shutdown = 0;      // creates, writes, directories once the main thread stopped for it
    std::vector<std::u16string> created_keys;  // keys of the files created, in order
};
const counters& fs_counters();

}  // namespace fake
