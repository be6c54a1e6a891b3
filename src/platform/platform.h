// The launcher's own names for every operating-system operation it needs.
//
// Core code (launcher, payload, paths, child) includes this header and the
// C/C++ standard headers only. win32/ implements it on Windows (the product),
// posix/ on Linux (the same core, run natively). Text crosses this seam as
// zero-terminated UTF-16; paths are in Windows form (backslash separators) on
// both sides of it: the POSIX layer turns '\' into '/' on the way out and '/'
// into '\' on the way in.
//
// Capacities are counted in UTF-16 units including the terminating zero.
//
// How each layer fails (CONTRIBUTING.md says the same):
// - This seam never ends the run over a system call that failed: it returns,
//   and says so by false, a null handle or a named constant
//   (platform_read_failed, platform_final_path_unopenable), with the system's
//   code for platform_last_error() right after. The caller decides what the
//   failure means. Only an internal limit of its own (its heap copies of
//   text, the bounded text helpers) ends the run, through terminate_run()
//   (platform/terminate.h): status 70, the exit clean-up run. (A console
//   event's default action, below, ends the process too; it is no failure.)
// - A returned size counts what was written, in units without the
//   terminator (bytes for byte buffers). Where a result may not fit, the call
//   returns the size needed instead, so a result of capacity or more means
//   "did not fit" and out holds nothing to rely on; 0 means absent, empty or
//   failed. The few calls that differ say so at their declaration
//   (platform_temp_directory gives 0 when it did not fit,
//   platform_own_executable_path gives capacity with out cut short,
//   platform_read_file_start gives capacity + 1 for a longer file).
// - The stages above report a failure the user must hear of where it happens,
//   through common/report.h: the exact message, status 2, the exit clean-up
//   run; they never pass it upwards. A stage returns false or null only where
//   its caller has something else to do, and says so at the declaration.
// - The run sequence (launcher/) ends with the child's status, or 1 when it
//   cannot be read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// --- Process -----------------------------------------------------------------

std::uint32_t platform_process_id();

// Ends the process with status after flushing nothing of the launcher's own.
[[noreturn]] void platform_exit(int status);

// Ends the process at once with status: no clean-up, no handlers, no atexit.
[[noreturn]] void platform_terminate_now(int status);

// The runtime's parse of the process command line. On Windows that is the
// C runtime's wide vector; on POSIX, argv widened from UTF-8 at entry.
int platform_argument_count();
char16_t** platform_argument_vector();

// The system's own split of the complete command line, as a heap vector that
// lives until the process ends. Windows: CommandLineToArgvW(GetCommandLineW()).
// POSIX, which keeps no command line beside argv: the argument vector itself.
// Returns null (count 0) when the system gives no list.
char16_t** platform_split_command_line(int* count);

// --- Own image ---------------------------------------------------------------

// The section of this executable's own mapped image that begins with the
// eight bytes of name (zero-padded), read in place: Windows finds it through
// the image's section table as the PE section of that name; POSIX through the
// program headers, as the loadable segment whose first bytes are the name.
// Sets size to its length in bytes. Null when the image has no such section.
// Null too when the executable's file is shorter than the image it maps (a
// download cut short, whose missing pages would fault when read): file_size
// and needed are then set to what the file has and what the image needs
// (both 0 otherwise). Windows' loader refuses such a file itself.
struct platform_image_shortfall {
    std::uint64_t file_size;
    std::uint64_t needed;
};
const unsigned char* platform_image_section(const char (&name)[8], std::uint64_t* size,
                                            platform_image_shortfall* shortfall);

// --- Output and system errors ------------------------------------------------

void platform_write_stdout(const char* bytes, std::size_t count);
void platform_write_stderr(const char* bytes, std::size_t count);

std::uint32_t platform_last_error();

// True when neither standard output nor standard error reaches a file, a pipe
// or a character device (no console and no redirection). What is written to
// them then is kept (Windows) for platform_show_unseen_output.
bool platform_output_goes_nowhere();

// Shows what was written to the streams while they went nowhere, for a user
// who started the launcher by double-click: Windows shows it in a message
// box, unless MORVEL_ONEFILE_NO_MESSAGE_BOX is set to a non-empty value, and
// returns when the box is closed (at most one box per process). Nothing when
// all output reached a stream, and nothing on POSIX. Called last before the
// process ends, once nothing is left to do that the box would hold up.
void platform_show_unseen_output();

// The system's text for an error code in English (United States), inserts
// ignored, as UTF-8 without the line end the system puts after it. Returns
// the length written (0 when the system has no text for the code).
std::size_t platform_error_text(std::uint32_t code, char* out, std::size_t capacity);
// Whether the code is one of the system's own numbers, shown in messages;
// false for a failure that the system tells in words only (POSIX: the
// dynamic loader's), whose message then shows the words alone.
bool platform_error_has_number(std::uint32_t code);

// --- Environment -------------------------------------------------------------

// Copies the value of name into value. Returns the value's length in units
// without the terminator: 0 when absent or empty, a count of capacity or more
// when it does not fit (value then holds nothing useful).
std::size_t platform_env_read(const char16_t* name, char16_t* value, std::size_t capacity);

// Sets name in the process's own environment, which a child inherits; a null
// value removes it.
void platform_env_write(const char16_t* name, const char16_t* value);

// --- Folders -----------------------------------------------------------------

enum class platform_folder {
    profile,         // the user's profile (home) directory
    local_app_data,  // the user's local application-data (cache) directory
};

// Writes the folder's current path into out. False on any failure of the
// lookup, including a folder that does not exist.
bool platform_folder_path(platform_folder folder, char16_t* out, std::size_t capacity);

// Writes the temporary-files directory, ending with a backslash, into out when
// it fits. Returns the length written, or 0 when it failed or did not fit.
std::size_t platform_temp_directory(char16_t* out, std::size_t capacity);

// --- Time --------------------------------------------------------------------

std::uint64_t platform_performance_counter();
// 100-nanosecond intervals since 1601-01-01 UTC.
std::uint64_t platform_system_time();
void platform_sleep_ms(std::uint32_t milliseconds);

// --- Modules -----------------------------------------------------------------

// Drops the current directory from the library search path.
void platform_drop_current_directory_from_library_search();
// Adds a directory to the process's library search directories.
void platform_add_library_directory(const char16_t* directory);
// Loads a module, resolving its own dependencies only in its directory, the
// system directory and the added directories. Null on failure (last error set;
// where the system can tell, the error's text names a missing dependency).
void* platform_load_module(const char16_t* path);
void* platform_module_symbol(void* module, const char* name);

// --- Files and directories ---------------------------------------------------

// Handles of each kind are types of their own, so that one kind is never
// accepted where another is expected; what they point to is the platform's.
struct platform_file_object;
using platform_file = platform_file_object*;

// Creates path for writing, sharing write access only: as a new file, or,
// when one of that name exists, by truncating it. Null on failure (last
// error set).
platform_file platform_create_file(const char16_t* path);
// Writes all count bytes or fails.
bool platform_write_file(platform_file file, const void* bytes, std::uint32_t count);
void platform_close_file(platform_file file);

enum class platform_directory_result { created, already_exists, failed };
// Makes one directory. failed: last error set.
platform_directory_result platform_create_directory(const char16_t* path);

bool platform_is_directory(const char16_t* path);

// Deletes a directory tree for good, silently (no dialog, no confirmation, no
// progress, no recycle bin). Links inside the tree are removed, not followed.
void platform_delete_tree(const char16_t* path);

// A path the core holds, in the form the system's own programs expect, for
// what the launcher hands to the application: Windows keeps it as it is,
// POSIX turns '\' into '/'. The result lives until the process ends.
const char16_t* platform_native_path(const char16_t* path);
// The way back, in place, for a path that the launcher handed out in the
// system's form: POSIX turns '/' into '\'.
void platform_path_from_native(char16_t* path);

// --- Run directories -----------------------------------------------------------
//
// A run directory is one that this run made itself, private to the user. A
// process that uses one holds it (POSIX: a shared flock on the directory;
// Windows: a handle on it opened without delete sharing, which also blocks
// renaming it). A directory that nobody holds is stale: a later start may
// take it (exclusively), rename it to a tombstone and delete that.

struct platform_directory_hold;

// Makes path as a new directory, private to the user (POSIX: mode 0700;
// Windows: an access list of its own that admits only the user and the
// system), and holds it from the moment it exists: Windows makes it through
// the handle that holds it (which, with will_move, may also rename it, once,
// as the first platform_move_held_directory); POSIX holds it at once, in a
// folder where nobody else can rename it. Null with already_exists when
// anything is at path, including a link, which is never followed; null with
// failed (last error set) otherwise.
platform_directory_hold* platform_create_held_directory(const char16_t* path, bool will_move,
                                                        platform_directory_result* result);

// Whether a held directory keeps its hold, unbroken, when it is renamed
// (POSIX: the lock is on the directory, whatever its name). Windows' hold
// gives way for a rename, for a moment.
extern const bool platform_hold_survives_rename;

// Holds the directory at path: opens it without following a link at its
// own name, checks that it is a directory of this user and takes the shared
// hold. Null when that fails (last error set), e.g. when the directory was
// taken away before it could be held.
platform_directory_hold* platform_hold_directory(const char16_t* path);
void platform_release_directory(platform_directory_hold* hold);

// taken: renamed to the tombstone; held: a process holds it; gone: nothing
// (or no directory) there any more; not_ours: a link, a file, or another
// user's directory, which is never taken; name_in_use: something is at the
// tombstone's name; failed: last error set.
enum class platform_take_result { taken, held, gone, not_ours, name_in_use, failed };
// Renames the directory at path to tombstone (a name in the same folder)
// when no process holds it, in one step that no hold can slip into. Only a
// directory of this user is taken; nothing is followed.
platform_take_result platform_take_directory(const char16_t* path, const char16_t* tombstone);

// Makes the folders on the way to path (path itself included) that are
// missing and checks those that exist. POSIX walks them from '/' through
// descriptors: each is opened without following a link at its name and
// checked as it was opened; one that belongs to another user, or that others
// may write to (by mode or access list, unless the sticky bit keeps them to
// their own entries), is refused; a link is followed only when the user or
// root owns it; later calls about path's folder use the descriptor checked
// here. Windows makes the missing ones: a run directory gets an access list
// of its own. Writes the native path of the folder that was refused or could
// not be made into at; failed: last error set.
enum class platform_chain_result { ready, not_private, failed };
platform_chain_result platform_prepare_folders(const char16_t* path, char16_t* at, std::size_t capacity);

enum class platform_move_result { moved, exists, failed };
// Renames the held directory from to to, unless anything is at to already
// (exists). The hold stays on the directory, at its new name when moved.
platform_move_result platform_move_held_directory(platform_directory_hold* hold, const char16_t* from,
                                                  const char16_t* to);

// Operations on what lies below a held directory: path is a full path that
// begins with the held directory's path (base_length units of it) and a
// separator. POSIX resolves the rest from the hold's descriptor, so that
// the directory held is the one used; Windows uses the full path. Without a
// hold (null), the full path is used as it is. Nothing is followed at the
// last component.
platform_file platform_create_file_below(const platform_directory_hold* base, const char16_t* path,
                                         std::size_t base_length);
platform_directory_result platform_create_directory_below(const platform_directory_hold* base, const char16_t* path,
                                                          std::size_t base_length);

// What is at path, never through a link or reparse point at its name, and
// for a regular file its size.
enum class platform_entry { none, file, directory, other };
platform_entry platform_entry_below(const platform_directory_hold* base, const char16_t* path, std::size_t base_length,
                                    std::uint64_t* size);

// Reads up to capacity bytes from the start of the regular file at path
// (never through a link), and one more to tell whether there is more.
// Returns the count read, capacity + 1 when the file is longer, or
// platform_read_failed.
constexpr std::size_t platform_read_failed = static_cast<std::size_t>(-1);
std::size_t platform_read_file_start(const platform_directory_hold* base, const char16_t* path, std::size_t base_length,
                                     void* out, std::size_t capacity);

// Lists the names in a directory, one by one ("." and ".." left out).
struct platform_listing;
platform_listing* platform_open_listing(const char16_t* directory);
// Copies the next name into out; false at the end. A name that does not fit
// is passed over.
bool platform_next_name(platform_listing* listing, char16_t* out, std::size_t capacity);
void platform_close_listing(platform_listing* listing);

// --- Paths of executables ----------------------------------------------------

// Writes the running executable's file name into out, as the system reports it.
// Returns its length; capacity when it did not fit (out then holds it cut
// short); 0 on failure.
std::size_t platform_own_executable_path(char16_t* out, std::size_t capacity);

// Result of platform_final_path.
constexpr std::ptrdiff_t platform_final_path_unopenable = -1;

// Rewrites path in place with the final path of the file it names (links and
// junctions followed). Returns platform_final_path_unopenable when the file
// cannot be opened, 0 when the lookup is unavailable or fails (path keeps its
// text), else the length the system reported, which is capacity or more when
// the final path does not fit.
std::ptrdiff_t platform_final_path(char16_t* path, std::size_t capacity);

// The short (8.3) form of an existing directory. With capacity 0 returns the
// units needed including the terminator; otherwise returns the length written
// without the terminator, or the units needed when it does not fit. 0 when no
// short form can be had. POSIX has no short forms and gives the path unchanged.
std::size_t platform_short_path(const char16_t* path, char16_t* out, std::size_t capacity);

// --- Processes -----------------------------------------------------------------

struct platform_process_object;
using platform_process = platform_process_object*;

// The id of the process that created this one (0 when unknown).
std::uint32_t platform_creator_process_id();

// Opens another process to read its image path; null when it cannot be opened.
platform_process platform_open_process(std::uint32_t process_id);
// The file path of that process's main module; false on failure.
bool platform_process_image_path(platform_process process, char16_t* out, std::size_t capacity);
void platform_close_process(platform_process process);

// Starts program with the command line (Windows quoting rules), inheriting the
// standard handles, the environment and the current directory. Null on failure
// (last error set). On POSIX the line is split back into an argument vector by
// the same rules, so the child sees the list the Windows child would.
platform_process platform_spawn(const char16_t* program, char16_t* command_line);

// Waits for the process to end, at most timeout_ms (platform_wait_forever for
// no limit). True when it has ended. Never releases the process: a status can
// still be read and the handle stays valid until platform_release_child.
constexpr std::uint32_t platform_wait_forever = 0xFFFFFFFFu;
bool platform_wait_process(platform_process process, std::uint32_t timeout_ms);
// The exit status of an ended process; false when it cannot be read.
bool platform_process_exit_status(platform_process process, std::uint32_t* status);
void platform_terminate_process(platform_process process, std::uint32_t status);
// Passes an event (platform_event_*) on to a child, where the system does not
// deliver it to the child by itself.
void platform_forward_event(platform_process process, int event);

// In a child: asks the system to end this process when its parent ends, then
// checks that the parent is still parent_id. False when the parent is gone
// already. Windows does this from the parent's side (a job object).
bool platform_end_with_parent(std::uint32_t parent_id);

// Releases a child started by platform_spawn (closes its handle; reaps it).
void platform_release_child(platform_process process);

// --- Threads and events --------------------------------------------------------

// The one lock of the child handle slot.
void platform_slot_lock();
void platform_slot_unlock();

// Console and session events, numbered as Windows numbers them.
enum : int {
    platform_event_interrupt = 0,  // CTRL_C_EVENT; POSIX: SIGINT
    platform_event_break = 1,      // CTRL_BREAK_EVENT
    platform_event_close = 2,      // CTRL_CLOSE_EVENT; POSIX: SIGHUP
    platform_event_logoff = 5,     // CTRL_LOGOFF_EVENT
    platform_event_shutdown = 6,   // CTRL_SHUTDOWN_EVENT; POSIX: SIGTERM
};

// Registers the process's event handler. It runs on a thread of its own; when
// it returns false the event's default action (ending the process) follows.
// False when registration fails.
bool platform_register_event_handler(bool (*handler)(int event));

// Called by the parent once its child runs: sets up what only the parent's
// session handling needs, off the path of every start (unless it is set up
// already). Windows routes the session's end (log-off, shut-down) to the
// registered handler from a hidden window, since a process with user32 loaded
// gets no console event for those; POSIX needs nothing more.
void platform_watch_session_end();

// --- Worker threads ------------------------------------------------------------

// Processors this process may run on (at least 1).
std::uint32_t platform_processor_count();

struct platform_thread_object;
using platform_thread = platform_thread_object*;

// Starts body(context) on a thread of its own with a small stack. Null when
// the thread cannot be made.
platform_thread platform_start_thread(void (*body)(void* context), void* context);
// Waits for the thread to end and releases it.
void platform_join_thread(platform_thread thread);

// One lock with a few conditions to wait on (numbered from 0), for threads
// that hand work to each other: each waits on its own condition, so that a
// hand-over wakes only the thread it is for. Null when it cannot be made.
inline constexpr std::size_t platform_monitor_max_conditions = 16;
struct platform_monitor_object;
using platform_monitor = platform_monitor_object*;
platform_monitor platform_create_monitor(std::size_t conditions);
void platform_destroy_monitor(platform_monitor monitor);
void platform_monitor_enter(platform_monitor monitor);
void platform_monitor_leave(platform_monitor monitor);
// With the lock held: releases it, sleeps until the condition is woken (or
// spuriously), and takes it again.
void platform_monitor_wait(platform_monitor monitor, std::size_t condition);
// Wakes every thread waiting on the condition.
void platform_monitor_wake(platform_monitor monitor, std::size_t condition);

// --- Start-up progress ---------------------------------------------------------
//
// What a user who waits for a slow first start sees while the parent unpacks:
// Windows, a small window with the product's name, its icon and a bar, drawn
// on a thread of its own (user32 and comctl32 are loaded only once it is
// due); POSIX, one line on standard error when that is a terminal. Nothing
// shows unless the unpack is still running after delay_ms.

struct platform_progress_setup {
    const char16_t* product;
    // What the writers have written so far, and the total; 0 for a total that
    // the build does not know (a bar that moves without a measure).
    const std::atomic<std::uint64_t>* written;
    std::uint64_t total;
    std::uint32_t delay_ms;
    // How long a window stays at most once the application has started.
    std::uint32_t bound_ms;
    // Windows: the executable's splash picture is shown instead, from the
    // start (delay_ms does not apply), on every start; POSIX: ignored.
    bool splash;
};

struct platform_progress_object;
using platform_progress = platform_progress_object*;

// Starts waiting for the delay. Null when there is nothing to show on: POSIX
// without a terminal on standard error, or when the waiting thread cannot be
// started. The setup is copied; written must outlive the progress.
platform_progress platform_begin_progress(const platform_progress_setup* setup);
// The unpack is complete and the application not yet started: what has not
// shown yet never will (POSIX erases its line here).
void platform_progress_unpacked(platform_progress progress);
// The application runs in child: a window that shows goes when the
// application shows a visible top-level window of its own, when it ends, or
// bound_ms after this call, whichever comes first.
void platform_progress_child_started(platform_progress progress, platform_process child);
// Takes down what still shows and releases the progress (null: nothing).
void platform_end_progress(platform_progress progress);
