#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_progress.h"
#include "platform/posix/posix_last_error.h"
#include "platform/posix/posix_text.h"

namespace {

// The seam's last error (and a failed module load's text for it), as errno
// and GetLastError are: per thread, read by a call after the one that
// failed, which hands nothing over.
thread_local std::uint32_t g_last_error = 0;
// Kept beside the code because posix_module_load_error is no errno value and has no system text of
// its own.
thread_local char g_module_error[1024];

// write may take only part of the bytes, so the rest is offered again until none is left. An
// interrupted call is repeated; any other failure drops the remainder, and the caller isn't told.
void write_fd(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

bool is_directory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// An empty result means no home was found. A relative HOME counts as unset, and so does a password
// entry that needs more than the 4096 bytes of buffer.
std::string home_directory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

void report_folder(const char* message) { write_fd(2, message, std::strlen(message)); }

// posix_to_utf16 returns the length without the terminator, written or not, so only a length below
// capacity means success: 10 units fit in 11, while with a capacity of 10 the same 10 comes back
// and out is untouched.
bool write_path(const std::string& path, char16_t* out, std::size_t capacity) {
    return !path.empty() && posix_to_utf16(path.c_str(), true, out, capacity) < capacity;
}

}  // namespace

void posix_set_last_error(std::uint32_t code) { g_last_error = code; }

// The text is copied because dlerror's string may be overwritten by the thread's next dl call.
// Anything beyond 1023 bytes is cut off.
void posix_set_module_error(const char* text) {
    std::snprintf(g_module_error, sizeof g_module_error, "%s", text != nullptr ? text : "unknown error");
    g_last_error = posix_module_load_error;
}

void platform_write_stdout(const char* bytes, std::size_t count) {
    posix_erase_progress_line();
    write_fd(1, bytes, count);
}

void platform_write_stderr(const char* bytes, std::size_t count) {
    posix_erase_progress_line();
    write_fd(2, bytes, count);
}

std::uint32_t platform_last_error() { return g_last_error; }

// A POSIX launcher is started from a terminal or by something that keeps its
// output; there is no box to show.
void platform_show_unseen_output() {}

// F_GETFD fails on a descriptor that isn't open, so this is true only when both streams are
// closed. Output sent to /dev/null still counts as going somewhere.
bool platform_output_goes_nowhere() {
    return fcntl(STDOUT_FILENO, F_GETFD) == -1 && fcntl(STDERR_FILENO, F_GETFD) == -1;
}

bool platform_error_has_number(std::uint32_t code) { return code != posix_module_load_error; }

// Writes no terminator: the caller must go by the returned length, which is at most capacity - 1.
// An unknown code has no description and gives 0.
std::size_t platform_error_text(std::uint32_t code, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    const char* text = code == posix_module_load_error ? g_module_error : strerrordesc_np(static_cast<int>(code));
    if (text == nullptr) return 0;
    std::size_t length = std::strlen(text);
    if (length >= capacity) length = capacity - 1;
    std::memcpy(out, text, length);
    return length;
}

// An unset variable and an empty one both return 0. A result of capacity or more is the length
// needed, with nothing written.
std::size_t platform_env_read(const char16_t* name, char16_t* value, std::size_t capacity) {
    const char* found = std::getenv(posix_from_utf16(name, false).c_str());
    if (found == nullptr) return 0;
    return posix_to_utf16(found, false, value, capacity);
}

// A null value removes the variable, while an empty one leaves it set to nothing.
void platform_env_write(const char16_t* name, const char16_t* value) {
    std::string key = posix_from_utf16(name, false);
    if (value == nullptr) {
        unsetenv(key.c_str());
    } else {
        setenv(key.c_str(), posix_from_utf16(value, false).c_str(), 1);
    }
}

// The profile is $HOME (or the password database's home); the local
// application-data folder is $XDG_CACHE_HOME, or ~/.cache, made when missing
// as the XDG base directory rules ask of its users.
// A folder that cannot be had is named here, in the system's own form, before
// the caller reports the template it was wanted for.
bool platform_folder_path(platform_folder folder, char16_t* out, std::size_t capacity) {
    std::string home = home_directory();
    const char* what = folder == platform_folder::profile ? "home" : "cache";
    std::string path = home;
    if (folder == platform_folder::local_app_data) {
        const char* cache = std::getenv("XDG_CACHE_HOME");
        // A relative XDG_CACHE_HOME is ignored. With the home /home/u the path becomes
        // /home/u/.cache; with no home it stays empty, which the next check reports.
        path = cache != nullptr && cache[0] == '/' ? std::string(cache) : home.empty() ? "" : home + "/.cache";
    }
    if (path.empty()) {
        report_folder(("Error, there is no " + std::string(what) + " folder (HOME is not set).\n").c_str());
        return false;
    }
    // Only the last folder of the path is made; a missing parent is an error. EEXIST is let
    // through because another process may have made the folder since the check, and the test below
    // still rejects anything that isn't a directory.
    if (folder == platform_folder::local_app_data && !is_directory(path) && mkdir(path.c_str(), 0700) != 0 &&
        errno != EEXIST) {
        report_folder(
            ("Error, couldn't create the cache folder '" + path + "' (" + strerrordesc_np(errno) + ").\n").c_str());
        return false;
    }
    if (!is_directory(path)) {
        report_folder(("Error, the " + std::string(what) + " folder '" + path + "' is not a directory.\n").c_str());
        return false;
    }
    if (!write_path(path, out, capacity)) {
        report_folder(("Error, the " + std::string(what) + " folder '" + path + "' is too long.\n").c_str());
        return false;
    }
    return true;
}

std::size_t platform_temp_directory(char16_t* out, std::size_t capacity) {
    const char* temp = std::getenv("TMPDIR");
    std::string path = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
    if (path.back() != '/') path += '/';
    std::size_t length = posix_to_utf16(path.c_str(), true, out, capacity);
    return length < capacity ? length : 0;
}

// Nanoseconds from an arbitrary start, unaffected by changes to the system's date; only
// differences between two readings mean anything.
std::uint64_t platform_performance_counter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Counts 100-nanosecond steps since 1601, the Windows file time form. The start of 1970 gives
// 11644473600 * 10000000 = 116444736000000000.
std::uint64_t platform_system_time() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    constexpr std::uint64_t seconds_1601_to_1970 = 11644473600u;
    return (static_cast<std::uint64_t>(now.tv_sec) + seconds_1601_to_1970) * 10000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 100u;
}

void platform_sleep_ms(std::uint32_t milliseconds) {
    timespec wanted = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep stores the time left back into wanted, so a sleep broken by a signal resumes with
    // the remainder instead of starting over.
    while (nanosleep(&wanted, &wanted) != 0 && errno == EINTR) {}
}

// The dynamic loader never looks in the current directory unless asked to.
void platform_drop_current_directory_from_library_search() {}

// The loader takes no search directories at run time. A module's own
// libraries resolve from its directory (the unpack directory) through the
// module's run path ($ORIGIN), which the module's build sets.
void platform_add_library_directory(const char16_t*) {}

void* platform_load_module(const char16_t* path) {
    // RTLD_NOW resolves all the module's functions here, so a missing one fails the load with a
    // message instead of ending the process at its first call.
    void* module = dlopen(posix_from_utf16(path, true).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) posix_set_module_error(dlerror());
    return module;
}

// A missing name returns null and leaves the last error as it was.
void* platform_module_symbol(void* module, const char* name) { return dlsym(module, name); }
