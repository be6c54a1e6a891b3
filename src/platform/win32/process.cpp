// windows.h before the shell headers, which need its definitions.
#include "platform/win32/windows_text.h"

#include <psapi.h>
#include <shellapi.h>
#include <stdlib.h>

#include <cstdlib>

#include "platform/platform.h"

std::uint32_t platform_process_id() { return GetCurrentProcessId(); }

void platform_exit(int status) { std::exit(status); }

void platform_terminate_now(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
}

int platform_argument_count() { return __argc; }

char16_t** platform_argument_vector() { return reinterpret_cast<char16_t**>(__wargv); }

char16_t** platform_split_command_line(int* count) {
    *count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), count);
    if (list == nullptr) *count = 0;
    return reinterpret_cast<char16_t**>(list);
}

std::uint32_t platform_creator_process_id() {
    // ntdll's basic information names the creator; looked up at run time.
    struct basic_information {
        LONG exit_status;
        void* environment_block;
        ULONG_PTR affinity_mask;
        LONG base_priority;
        ULONG_PTR process_id;
        ULONG_PTR creator_process_id;
    } information = {};
    using query_function = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    auto query = reinterpret_cast<query_function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr || query(GetCurrentProcess(), 0, &information, sizeof information, nullptr) != 0) return 0;
    return static_cast<std::uint32_t>(information.creator_process_id);
}

platform_process platform_open_process(std::uint32_t process_id) {
    return static_cast<platform_process>(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
}

bool platform_process_image_path(platform_process process, char16_t* out, std::size_t capacity) {
    return K32GetModuleFileNameExW(static_cast<HANDLE>(process), nullptr, as_wide(out), as_dword(capacity)) != 0;
}

void platform_close_process(platform_process process) { CloseHandle(static_cast<HANDLE>(process)); }

namespace {

// The job that ends the application with its launcher: closed when the
// parent ends, however it ends, and then it ends every process in it.
// Processes the application starts itself leave it silently, so its own
// helpers outlive it as they would outside the launcher. Null when the
// system gives none; the run then goes on without it.
HANDLE application_job() {
    // Made once, by the main thread (the only one that starts children).
    static bool tried = false;
    static HANDLE job = nullptr;
    if (tried) return job;
    tried = true;
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                                              JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(made);
        return nullptr;
    }
    job = made;
    return job;
}

// A program path of MAX_PATH units or more is handed over in its "\\?\"
// form, which has no such limit.
const wchar_t* long_program_path(const char16_t* program) {
    static wchar_t extended[4 + 32768];
    std::size_t length = 0;
    while (program[length] != 0) ++length;
    bool plain_drive_path = length > 2 && program[1] == u':' && program[2] == u'\\';
    if (length < MAX_PATH || !plain_drive_path || length + 5 > sizeof extended / sizeof extended[0]) {
        return as_wide(program);
    }
    extended[0] = L'\\';
    extended[1] = L'\\';
    extended[2] = L'?';
    extended[3] = L'\\';
    for (std::size_t i = 0; i <= length; ++i) extended[4 + i] = static_cast<wchar_t>(program[i]);
    return extended;
}

}  // namespace

platform_process platform_spawn(const char16_t* program, char16_t* command_line) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created = {};
    // Suspended until it is in the job, so that nothing it starts can escape
    // the job before it is in it.
    if (!CreateProcessW(long_program_path(program), as_wide(command_line), nullptr, nullptr, TRUE,
                        NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED, nullptr, nullptr, &startup, &created)) {
        return nullptr;
    }
    HANDLE job = application_job();
    if (job != nullptr) AssignProcessToJobObject(job, created.hProcess);
    ResumeThread(created.hThread);
    CloseHandle(created.hThread);
    return static_cast<platform_process>(created.hProcess);
}

bool platform_wait_process(platform_process process, std::uint32_t timeout_ms) {
    return WaitForSingleObject(static_cast<HANDLE>(process), timeout_ms) == WAIT_OBJECT_0;
}

bool platform_process_exit_status(platform_process process, std::uint32_t* status) {
    DWORD code = 0;
    if (!GetExitCodeProcess(static_cast<HANDLE>(process), &code)) return false;
    *status = code;
    return true;
}

void platform_terminate_process(platform_process process, std::uint32_t status) {
    TerminateProcess(static_cast<HANDLE>(process), status);
}

// Console events reach every process of the console by themselves.
void platform_forward_event(platform_process, int) {}

// The parent's job ends the child with it.
bool platform_end_with_parent(std::uint32_t) { return true; }

void platform_release_child(platform_process process) { CloseHandle(static_cast<HANDLE>(process)); }
