#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line_split.h"
#include "platform/terminate.h"
#include "platform/platform.h"
#include "platform/posix/posix_last_error.h"
#include "platform/posix/posix_signals.h"
#include "platform/posix/posix_text.h"

extern char** environ;

namespace {

// The process's own arguments, set once at entry and read through the seam's
// accessors, as Windows keeps its command line for the process.
int g_argument_count = 0;
char16_t** g_arguments = nullptr;

pid_t as_pid(platform_process process) { return static_cast<pid_t>(reinterpret_cast<std::intptr_t>(process)); }
platform_process as_process(pid_t pid) { return reinterpret_cast<platform_process>(static_cast<std::intptr_t>(pid)); }

}  // namespace

void posix_set_arguments(int count, char** arguments) {
    g_arguments = static_cast<char16_t**>(std::malloc((static_cast<std::size_t>(count) + 1) * sizeof(char16_t*)));
    if (g_arguments == nullptr) terminate_run();
    for (int i = 0; i < count; ++i) g_arguments[i] = posix_to_utf16_copy(arguments[i]);
    g_arguments[count] = nullptr;
    g_argument_count = count;
}

std::uint32_t platform_process_id() { return static_cast<std::uint32_t>(getpid()); }

void platform_exit(int status) { std::exit(status); }

void platform_terminate_now(int status) { _exit(status); }

int platform_argument_count() { return g_argument_count; }

char16_t** platform_argument_vector() { return g_arguments; }

char16_t** platform_split_command_line(int* count) {
    // POSIX keeps no command line beside the vector: the vector is the
    // system's own list.
    *count = g_argument_count;
    return g_argument_count > 0 ? g_arguments : nullptr;
}

std::uint32_t platform_creator_process_id() { return static_cast<std::uint32_t>(getppid()); }

platform_process platform_open_process(std::uint32_t process_id) {
    if (process_id == 0 || process_id > static_cast<std::uint32_t>(INT_MAX)) return nullptr;
    auto pid = static_cast<pid_t>(process_id);
    if (kill(pid, 0) != 0 && errno != EPERM) return nullptr;
    return as_process(pid);
}

bool platform_process_image_path(platform_process process, char16_t* out, std::size_t capacity) {
    std::string link = "/proc/" + std::to_string(as_pid(process)) + "/exe";
    char target[PATH_MAX + 1];
    ssize_t length = readlink(link.c_str(), target, PATH_MAX);
    if (length <= 0) return false;
    target[length] = 0;
    std::size_t written = posix_to_utf16(target, true, out, capacity);
    return written + 1 <= capacity;
}

void platform_close_process(platform_process) {}

platform_process platform_spawn(const char16_t* program, char16_t* command_line) {
    int count = 0;
    char16_t** split = split_windows_command_line(command_line, &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(posix_from_utf16(split[i], i == 0));
    std::vector<char*> vector;
    for (auto& argument : arguments) vector.push_back(argument.data());
    vector.push_back(nullptr);
    std::string path = posix_from_utf16(program, true);

    // The parent takes its signals on a thread of their own and keeps them
    // blocked elsewhere; the child starts with the ordinary mask and actions,
    // except that a signal ignored when the launcher started (nohup) stays
    // ignored for it too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (!posix_ignored_at_start(signal_number)) sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, vector.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        posix_set_last_error(static_cast<std::uint32_t>(error));
        return nullptr;
    }
    return as_process(pid);
}

// The child is waited for without being reaped (WNOWAIT): reaping is the
// release, done under the slot's lock, so its id cannot be reused while the
// event handler may still signal it.
bool platform_wait_process(platform_process process, std::uint32_t timeout_ms) {
    siginfo_t info;
    if (timeout_ms == platform_wait_forever) {
        for (;;) {
            if (waitid(P_PID, static_cast<id_t>(as_pid(process)), &info, WEXITED | WNOWAIT) == 0) return true;
            if (errno != EINTR) return true;
        }
    }
    for (std::uint32_t waited = 0;; waited += 2) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(as_pid(process)), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR) return true;
        } else if (info.si_pid != 0) {
            return true;
        }
        if (waited >= timeout_ms) return false;
        platform_sleep_ms(2);
    }
}

bool platform_process_exit_status(platform_process process, std::uint32_t* status) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(as_pid(process)), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == 0) return false;
    // A child ended by a signal reports as a shell would: 128 + the signal.
    *status = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status)
                                         : 128u + static_cast<std::uint32_t>(info.si_status);
    return true;
}

void platform_terminate_process(platform_process process, std::uint32_t) { kill(as_pid(process), SIGKILL); }

void platform_forward_event(platform_process process, int event) {
    int signal_number = posix_signal_to_forward(event);
    if (signal_number != 0) kill(as_pid(process), signal_number);
}

bool platform_end_with_parent(std::uint32_t parent_id) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (static_cast<std::uint32_t>(getppid()) == parent_id) return true;
    // Not the launcher's own child: a start from within the application that
    // reuses its run. It must not end with whoever started it; it is fine as
    // long as the launcher it names still runs.
    prctl(PR_SET_PDEATHSIG, 0);
    return parent_id <= static_cast<std::uint32_t>(INT_MAX) &&
           (kill(static_cast<pid_t>(parent_id), 0) == 0 || errno == EPERM);
}

void platform_release_child(platform_process process) {
    int status = 0;
    while (waitpid(as_pid(process), &status, 0) < 0 && errno == EINTR) {}
}
